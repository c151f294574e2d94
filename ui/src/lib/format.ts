import type { TFunction } from '../i18n';

const BYTE_UNITS = ['bytes', 'kb', 'mb', 'gb', 'tb'] as const;

/** A byte count with its unit (powers of 1024, up to TB), in the given locale's number format. */
export function formatBytes(bytes: number, t: TFunction, locale: string): string {
  let value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < BYTE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // Intl rounds half away from zero ("halfExpand"), and trailing zeros are dropped.
  const maximumFractionDigits = unit === 0 || value >= 100 ? 0 : 1;
  const written = new Intl.NumberFormat(locale, { maximumFractionDigits }).format(value);
  return t(`upload.units.${BYTE_UNITS[unit]}`, { value: written });
}

/** A duration in seconds, minutes, or hours and minutes. */
export function formatDuration(seconds: number, t: TFunction): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds) : 0;
  if (s < 60) return t('upload.duration.seconds', { s });
  const m = Math.round(s / 60);
  if (m < 60) return t('upload.duration.minutes', { m });
  return t('upload.duration.hours', { h: Math.floor(m / 60), m: m % 60 });
}

/** Accent- and case-blind form of a text, for searching. */
export function foldForSearch(text: string): string {
  return text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

/** The last component of a path ("/" or "\" separated); the path itself when that is empty. */
export function baseName(path: string): string {
  const pieces = path.split(/[\\/]/);
  const last = pieces[pieces.length - 1];
  return last === '' ? path : last;
}

const JOB_STAGE_KEYS: Record<string, string> = {
  PREPARATION: 'upload.jobs.status.preparation',
  PHOTOS: 'upload.jobs.status.photos',
  EDITING: 'upload.jobs.status.editing',
  BOUTIQUE: 'upload.jobs.status.boutique',
};

/** Text key of a job's stage label, or null for a status that has none. */
export function jobStageKey(status: string | null | undefined): string | null {
  return status != null && Object.prototype.hasOwnProperty.call(JOB_STAGE_KEYS, status)
    ? JOB_STAGE_KEYS[status]
    : null;
}
