import type { TFunction } from '../../i18n';
import type { Batch, BatchListFilters } from '../../types';

/** No filter at all: the value the screen starts with and Reset returns to, compared by identity. */
export const emptyBatchFilters: BatchListFilters = Object.freeze({
  q: null,
  dateFrom: null,
  dateTo: null,
  jobId: null,
  status: null,
  delivery: null,
}) as BatchListFilters;

export function hasAnyFilter(filters: BatchListFilters): boolean {
  return Object.values(filters).some((v) => v !== null);
}

/** The first 8 characters of a batch id, followed by an ellipsis. */
export function shortBatchId(id: string): string {
  return `${id.slice(0, 8)}…`;
}

/** A batch's title: its job name, else "Batch" and its short id. */
export function batchTitle(batch: Pick<Batch, 'id' | 'jobName'>, t: TFunction): string {
  return batch.jobName ? batch.jobName : t('batches.batchId', { id: shortBatchId(batch.id) });
}

const READY = 'READY_FOR_DOWNLOAD';

/**
 * A further page merged into the shown list: shown batches that the page repeats are replaced in
 * place, new ones appended in page order; then the whole list is sorted (ready batches first, newest
 * creation first, then id descending). The sort is stable and works on a copy.
 */
export function mergeBatchPages(shown: readonly Batch[], page: readonly Batch[]): Batch[] {
  const fromPage = new Map<string, Batch>();
  for (const b of page) fromPage.set(b.id, b);
  const merged = shown.map((b) => fromPage.get(b.id) ?? b);
  const present = new Set(shown.map((b) => b.id));
  for (const b of page) {
    if (present.has(b.id)) continue;
    present.add(b.id);
    // A page that names one id twice contributes it once, with its last record.
    merged.push(fromPage.get(b.id)!);
  }
  return merged.sort(compareBatches);
}

function compareBatches(a: Batch, b: Batch): number {
  const readyA = a.status === READY ? 0 : 1;
  const readyB = b.status === READY ? 0 : 1;
  if (readyA !== readyB) return readyA - readyB;
  const created = (b.createdAt ?? '').localeCompare(a.createdAt ?? '');
  if (created !== 0) return created;
  return a.id < b.id ? 1 : a.id > b.id ? -1 : 0;
}

const DAY_FORMAT = new Intl.DateTimeFormat('fr-CA', { year: 'numeric', month: '2-digit', day: '2-digit' });
const TIME_FORMAT = new Intl.DateTimeFormat('fr-CA', {
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hourCycle: 'h23',
});

/** Formats a time stamp; one that does not read as a time is shown as received. */
function formatStamp(format: Intl.DateTimeFormat, stamp: string): string {
  const when = new Date(stamp);
  return Number.isNaN(when.getTime()) ? stamp : format.format(when);
}

/** The local calendar date of a time stamp as year-month-day, whatever the interface language. */
export function batchDate(stamp: string): string {
  return formatStamp(DAY_FORMAT, stamp);
}

/** The local time of day of the last refresh, 24-hour clock with seconds, in the "fr-CA" format. */
export function lastSyncTime(stamp: string): string {
  return formatStamp(TIME_FORMAT, stamp);
}

export interface DateChip {
  key: 'batches.readyOn' | 'batches.createdOn';
  date: string;
}

/** The date facts of a batch card: ready day and, when it differs, creation day. */
export function batchDateChips(batch: Pick<Batch, 'createdAt' | 'submittedAt'>): DateChip[] {
  const created = batchDate(batch.createdAt ?? '');
  if (!batch.submittedAt) return [{ key: 'batches.createdOn', date: created }];
  const ready = batchDate(batch.submittedAt);
  if (ready === created) return [{ key: 'batches.readyOn', date: ready }];
  return [
    { key: 'batches.readyOn', date: ready },
    { key: 'batches.createdOn', date: created },
  ];
}
