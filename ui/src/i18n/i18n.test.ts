import { beforeAll, describe, expect, it } from 'vitest';
import en from './en';
import fr from './fr';
import { applyLanguage, changeLanguage, currentLanguage, i18n, localeFor, pluralCategory, t } from '.';

const NARROW_NBSP = '\u202f';

// A namespace of its own, so the rules are tested on texts shaped like the screens' plural pairs
// without touching the real catalogue.
beforeAll(() => {
  i18n.addResourceBundle('fr', 'fixture', {
    photoCount_one: '{{count, number}} photo',
    photoCount_other: '{{count, number}} photos',
    plain: '{{count}} fichiers',
    frenchOnly: 'seulement en français',
    two: '{{a}} et {{b}}',
  });
  i18n.addResourceBundle('en', 'fixture', {
    photoCount_one: '{{count, number}} photo',
    photoCount_other: '{{count, number}} photos',
    plain: '{{count}} files',
    two: '{{a}} and {{b}}',
  });
});

function leaves(tree: object, prefix = ''): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (v !== null && typeof v === 'object') for (const [kk, vv] of leaves(v, key)) out.set(kk, vv);
    else out.set(key, v);
  }
  return out;
}

describe('catalogue', () => {
  it('holds the same keys in both languages, each a non-empty text', () => {
    const frLeaves = leaves(fr);
    const enLeaves = leaves(en);
    expect([...enLeaves.keys()].sort()).toEqual([...frLeaves.keys()].sort());
    for (const [key, text] of [...frLeaves, ...enLeaves]) {
      expect(typeof text, key).toBe('string');
      expect((text as string).length, key).toBeGreaterThan(0);
    }
  });

  it('uses the same placeholders in both languages', () => {
    const names = (s: string) => [...s.matchAll(/\{\{([^}]+)\}\}/g)].map((m) => m[1]).sort();
    const enLeaves = leaves(en);
    for (const [key, text] of leaves(fr)) {
      expect(names(enLeaves.get(key) as string), key).toEqual(names(text as string));
    }
  });
});

describe('t', () => {
  it.each([
    // language, count, expected
    ['fr', 0, '0 photo'],
    ['fr', 1, '1 photo'],
    ['fr', 1.5, '1,5 photo'],
    ['fr', 2, '2 photos'],
    ['fr', 1234, `1${NARROW_NBSP}234 photos`],
    // The platform's French rule puts a million in "many", for which there is no text.
    ['fr', 1_000_000, `1${NARROW_NBSP}000${NARROW_NBSP}000 photos`],
    ['en', 0, '0 photos'],
    ['en', 1, '1 photo'],
    ['en', 2, '2 photos'],
    ['en', 1234, '1,234 photos'],
    ['en', 1_000_000, '1,000,000 photos'],
  ] as const)('%s: count %d gives "%s"', async (lang, count, expected) => {
    await changeLanguage(lang);
    expect(t('fixture:photoCount', { count })).toBe(expected);
  });

  it.each(['fr', 'en'] as const)('%s: plain {{count}} is written without grouping', async (lang) => {
    await changeLanguage(lang);
    expect(t('fixture:plain', { count: 1234 })).toMatch(/^1234 /);
  });

  it.each(['fr', 'en'] as const)('%s: missing keys and defaults', async (lang) => {
    await changeLanguage(lang);
    expect(t('nowhere.to.be.found')).toBe('nowhere.to.be.found');
    expect(t('common:save', 'Sauvegarder')).toBe('Sauvegarder');
    expect(t('common:save')).toBe('save');
  });

  it('falls back to French for a key that English lacks', async () => {
    await changeLanguage('en');
    expect(t('fixture:frenchOnly')).toBe('seulement en français');
  });

  it('keeps a placeholder that is not passed, empties one passed empty, escapes nothing', () => {
    expect(t('fixture:two', { a: 'x' })).toBe('x et {{b}}');
    expect(t('fixture:two', { a: '', b: '<b>&' })).toBe(' et <b>&');
    expect(t('fixture:photoCount_other', {})).toBe('{{count, number}} photos');
  });

  it('reads the catalogue by dotted key in the current language', async () => {
    expect(t('nav.batches')).toBe('Lots');
    expect(t('errors.rateLimited', { minutes: 3 })).toBe(
      'Trop de demandes envoyées depuis votre réseau. Réessayez dans 3 min.',
    );
    await changeLanguage('en');
    expect(t('nav.batches')).toBe('Batches');
    expect(t('desktop:nav.settings')).toBe('Settings');
  });
});

describe('pluralCategory', () => {
  it.each([
    ['fr', 0, 'one'],
    ['fr', 1, 'one'],
    ['fr', 1.99, 'one'],
    ['fr', 2, 'other'],
    ['en', 0, 'other'],
    ['en', 1, 'one'],
    ['en', 1.5, 'other'],
  ] as const)('%s %d is %s', (lang, count, expected) => {
    expect(pluralCategory(lang, count)).toBe(expected);
  });
});

describe('language', () => {
  it('starts French and applies only the page languages', async () => {
    expect(currentLanguage()).toBe('fr');
    await applyLanguage('de');
    expect(currentLanguage()).toBe('fr');
    await applyLanguage(undefined);
    expect(currentLanguage()).toBe('fr');
    await applyLanguage('en');
    expect(currentLanguage()).toBe('en');
    await applyLanguage('fr');
    expect(currentLanguage()).toBe('fr');
  });

  it.each([
    ['en', 'en-CA'],
    ['fr', 'fr-CA'],
    ['de', 'fr-CA'],
    ['', 'fr-CA'],
  ])('localeFor(%s) is %s', (lang, locale) => {
    expect(localeFor(lang)).toBe(locale);
  });
});
