import { useCallback } from 'react';
import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next, useTranslation } from 'react-i18next';
import type { Language } from '../types';
import en from './en';
import fr from './fr';

export const NAMESPACE = 'desktop';

export type TValues = Record<string, string | number | boolean | null | undefined>;

/** The translation function: values to fill in, or a default text used when no language has the key. */
export type TFunction = (key: string, valuesOrDefault?: TValues | string) => string;

// The cardinal plural rule the catalogue is written for: French puts every count below 2 in the
// singular, English only exactly 1. The platform's own rules know more categories (French "many"
// for a million) that the catalogue has no texts for, so they are not used.
export function pluralCategory(language: string, count: number): 'one' | 'other' {
  if (language === 'en') return count === 1 ? 'one' : 'other';
  return count < 2 ? 'one' : 'other';
}

function createI18n(): I18n {
  const instance = i18next.createInstance();
  instance.use(initReactI18next).init({
    resources: { fr: { [NAMESPACE]: fr }, en: { [NAMESPACE]: en } },
    lng: 'fr',
    fallbackLng: 'fr',
    supportedLngs: ['fr', 'en'],
    ns: [NAMESPACE],
    defaultNS: NAMESPACE,
    keySeparator: '.',
    nsSeparator: ':',
    pluralSeparator: '_',
    initAsync: false,
    showSupportNotice: false,
    returnNull: false,
    returnEmptyString: true,
    interpolation: {
      // Texts are rendered as text nodes, never as markup.
      escapeValue: false,
      // Keep placeholders whose value the caller does not pass, unchanged.
      skipOnVariables: true,
    },
    react: { useSuspense: false },
  });

  const pluralResolver = instance.services.pluralResolver as {
    getSuffix: (code: string, count: number, options?: { ordinal?: boolean }) => string;
  };
  const platformSuffix = pluralResolver.getSuffix.bind(pluralResolver);
  pluralResolver.getSuffix = (code, count, options = {}) =>
    options.ordinal ? platformSuffix(code, count, options) : `_${pluralCategory(code, count)}`;

  // `{{name, number}}`: digit grouping of the language code itself ("fr" or "en"). A value that
  // was not passed leaves the placeholder as written.
  instance.services.formatter?.add('number', (value: unknown, lng: string | undefined) => {
    if (value === undefined) return undefined as unknown as string;
    const n = typeof value === 'number' ? value : Number(value);
    if (!Number.isFinite(n)) return String(value);
    return new Intl.NumberFormat(lng ?? instance.language).format(n);
  });

  return instance;
}

export const i18n: I18n = createI18n();

function translate(fixed: (key: string, options?: object) => string, key: string, valuesOrDefault?: TValues | string): string {
  if (typeof valuesOrDefault === 'string') return fixed(key, { defaultValue: valuesOrDefault });
  return fixed(key, valuesOrDefault ?? {});
}

/** The shared translation function, in the language current at the moment of the call. */
export const t: TFunction = (key, valuesOrDefault) =>
  translate((k, o) => i18n.t(k, o as never) as unknown as string, key, valuesOrDefault);

export function currentLanguage(): Language {
  return i18n.language === 'en' ? 'en' : 'fr';
}

/** Makes `language` current; every screen on display renders again in it. */
export async function changeLanguage(language: Language): Promise<void> {
  if (language !== currentLanguage()) await i18n.changeLanguage(language);
}

/** Applies a stored `language` setting: only "fr" and "en" are languages of the page. */
export async function applyLanguage(stored: unknown): Promise<void> {
  if (stored === 'fr' || stored === 'en') await changeLanguage(stored);
}

/** Locale for sizes and dates. */
export function localeFor(language: string): string {
  return language === 'en' ? 'en-CA' : 'fr-CA';
}

/** For screens: `t` bound to the current language, and that language; re-renders on a change. */
export function useT(): { t: TFunction; language: Language } {
  const { t: hookT, i18n: inst } = useTranslation(NAMESPACE);
  const bound = useCallback<TFunction>(
    (key, valuesOrDefault) =>
      translate((k, o) => hookT(k, o as never) as unknown as string, key, valuesOrDefault),
    [hookT],
  );
  return { t: bound, language: inst.language === 'en' ? 'en' : 'fr' };
}
