import { describe, expect, it } from 'vitest';
import { changeLanguage, localeFor, t } from '../i18n';
import { baseName, foldForSearch, formatBytes, formatDuration, jobStageKey } from './format';

const NBSP = '\u00a0';

describe('formatBytes', () => {
  it.each([
    // bytes, English, French (fr-CA groups with a no-break space)
    [0, '0 B', '0 o'],
    [-5, '0 B', '0 o'],
    [Number.NaN, '0 B', '0 o'],
    [1, '1 B', '1 o'],
    [1023, '1,023 B', `1${NBSP}023 o`],
    [1024, '1 KB', '1 Ko'],
    [1536, '1.5 KB', '1,5 Ko'],
    [1075, '1 KB', '1 Ko'], // 1.0498 → 1.0 → written 1
    [1127, '1.1 KB', '1,1 Ko'], // 1.1006 → 1.1
    [102_399, '100 KB', '100 Ko'], // 99.999 → at most one decimal, rounds to 100
    [102_400, '100 KB', '100 Ko'],
    [1_048_575, '1,024 KB', `1${NBSP}024 Ko`], // 1023.999 KB: the rounding does not change the unit
    [1_048_576, '1 MB', '1 Mo'],
    [5.25 * 1024 ** 3, '5.3 GB', '5,3 Go'], // half away from zero
    [1024 ** 4, '1 TB', '1 To'],
    [2048 * 1024 ** 4, '2,048 TB', `2${NBSP}048 To`], // nothing beyond TB
  ])('%d bytes', async (bytes, english, french) => {
    await changeLanguage('en');
    expect(formatBytes(bytes, t, localeFor('en'))).toBe(english);
    await changeLanguage('fr');
    expect(formatBytes(bytes, t, localeFor('fr'))).toBe(french);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '0 s'],
    [-3, '0 s'],
    [0.4, '0 s'],
    [0.5, '1 s'],
    [59.4, '59 s'],
    [59.5, '1 min'],
    [89, '1 min'],
    [90, '2 min'],
    [3569, '59 min'],
    [3570, '1 h 0 min'],
    [3600, '1 h 0 min'],
    [5430, '1 h 31 min'], // 90.5 minutes round up
    [90_000, '25 h 0 min'],
  ])('%d s → %s', (seconds, expected) => {
    expect(formatDuration(seconds, t)).toBe(expected);
  });

  it('takes its texts from the catalogue', async () => {
    await changeLanguage('en');
    expect(formatDuration(7260, t)).toBe('2 h 1 min');
  });
});

describe('foldForSearch', () => {
  it.each([
    ['ÉCOLE Sainte-Thérèse', 'ecole sainte-therese'],
    ['École', 'ecole'],
    ['E\u0301cole', 'ecole'], // already decomposed
    ['Ça ï ô ñ ü', 'ca i o n u'],
    ['plain', 'plain'],
    ['', ''],
  ])('%s → %s', (text, folded) => {
    expect(foldForSearch(text)).toBe(folded);
  });

  it('makes an accented capital name contain its plain lower-case search', () => {
    expect(foldForSearch('Collège ÉMILE-Nelligan').includes(foldForSearch('emile'))).toBe(true);
  });
});

describe('baseName', () => {
  it.each([
    ['C:\\Photos\\Séance 1\\IMG_0001.JPG', 'IMG_0001.JPG'],
    ['/home/studio/photos/a.jpg', 'a.jpg'],
    ['C:/mixed\\sep/b.png', 'b.png'],
    ['name-only.tif', 'name-only.tif'],
    ['C:\\Photos\\', 'C:\\Photos\\'],
    ['/home/studio/', '/home/studio/'],
    ['', ''],
  ])('%s → %s', (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});

describe('jobStageKey', () => {
  it.each([
    ['PREPARATION', 'upload.jobs.status.preparation'],
    ['PHOTOS', 'upload.jobs.status.photos'],
    ['EDITING', 'upload.jobs.status.editing'],
    ['BOUTIQUE', 'upload.jobs.status.boutique'],
    ['photos', null],
    ['ARCHIVED', null],
    ['toString', null],
    [null, null],
  ])('%s → %s', (status, key) => {
    expect(jobStageKey(status)).toBe(key);
  });
});
