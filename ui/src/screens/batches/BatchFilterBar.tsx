import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Search, X } from 'lucide-react';
import Spinner from '../../components/Spinner';
import { useT } from '../../i18n';
import type { BatchListFilters, JobFacet } from '../../types';

/** Wait after the last keystroke before the search text becomes a filter. */
export const SEARCH_DEBOUNCE_MS = 350;

const CONTROL =
  'selectable h-9 rounded-lg border border-gray-300 bg-white px-2 text-sm text-gray-800 ' +
  'focus:border-brand-500 focus:outline-none focus:ring-1 focus:ring-brand-500 ' +
  'dark:border-gray-600 dark:bg-gray-800 dark:text-gray-100';

/** A caption above one control, inside one label, so that a click on the caption focuses it. */
export function FilterField({ caption, children }: { caption: string; children: ReactNode }) {
  return (
    <label className="flex flex-col">
      <span className="mb-1 text-[11px] font-medium uppercase tracking-wider text-gray-400">
        {caption}
      </span>
      {children}
    </label>
  );
}

function trimmedOrNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}

interface Props {
  filters: BatchListFilters;
  jobs: JobFacet[];
  busy: boolean;
  onChange: (filters: BatchListFilters) => void;
  onReset: () => void;
}

export default function BatchFilterBar({ filters, jobs, busy, onChange, onReset }: Props) {
  const { t } = useT();
  const [text, setText] = useState(filters.q ?? '');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The debounce fires with the filters and callback current at that moment.
  const latest = useRef({ filters, onChange });
  latest.current = { filters, onChange };

  const cancelTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancelTimer, []);

  // The box follows the search filter (Reset empties it). Text whose trimmed form already is the
  // filter stays as typed, so a trailing blank is not taken away while the user types.
  useEffect(() => {
    setText((current) => (trimmedOrNull(current) === filters.q ? current : (filters.q ?? '')));
  }, [filters.q]);

  const typed = (value: string) => {
    setText(value);
    cancelTimer();
    const q = trimmedOrNull(value);
    if (q === filters.q) return;
    timer.current = setTimeout(() => {
      timer.current = null;
      latest.current.onChange({ ...latest.current.filters, q });
    }, SEARCH_DEBOUNCE_MS);
  };

  const set = (key: keyof BatchListFilters, value: string) =>
    onChange({ ...filters, [key]: value === '' ? null : value });

  const reset = () => {
    cancelTimer();
    setText('');
    onReset();
  };

  const showReset =
    filters.jobId !== null ||
    filters.dateFrom !== null ||
    filters.dateTo !== null ||
    filters.status !== null ||
    filters.delivery !== null ||
    text.trim() !== '';

  return (
    <div className="card flex flex-wrap items-end gap-x-3 gap-y-2 px-3 py-2.5">
      <FilterField caption={t('batches.filters.search')}>
        <span className="relative">
          <Search
            aria-hidden="true"
            className="pointer-events-none absolute left-2 top-1/2 h-4 w-4 -translate-y-1/2 text-gray-400"
          />
          <input
            type="search"
            value={text}
            placeholder={t('batches.filters.searchPlaceholder')}
            onChange={(e) => typed(e.target.value)}
            className={`${CONTROL} w-full min-w-[15rem] pl-8`}
          />
        </span>
      </FilterField>
      <FilterField caption={t('batches.filters.from')}>
        <input
          type="date"
          value={filters.dateFrom ?? ''}
          max={filters.dateTo ?? undefined}
          onChange={(e) => set('dateFrom', e.target.value)}
          className={CONTROL}
        />
      </FilterField>
      <FilterField caption={t('batches.filters.to')}>
        <input
          type="date"
          value={filters.dateTo ?? ''}
          min={filters.dateFrom ?? undefined}
          onChange={(e) => set('dateTo', e.target.value)}
          className={CONTROL}
        />
      </FilterField>
      <FilterField caption={t('batches.filters.school')}>
        <select
          value={filters.jobId ?? ''}
          onChange={(e) => set('jobId', e.target.value)}
          className={`${CONTROL} min-w-[12rem] max-w-[18rem]`}
        >
          <option value="">{t('batches.filters.allSchools')}</option>
          {jobs.map((job) => (
            <option key={job.id} value={job.id}>
              {job.name}
            </option>
          ))}
        </select>
      </FilterField>
      <FilterField caption={t('batches.filters.status')}>
        <select
          value={filters.status ?? ''}
          onChange={(e) => set('status', e.target.value)}
          className={`${CONTROL} min-w-[9rem]`}
        >
          <option value="">{t('batches.filters.statusAll')}</option>
          <option value="READY_FOR_DOWNLOAD">{t('batches.status.readyForDownload')}</option>
          <option value="DOWNLOADED">{t('batches.status.downloaded')}</option>
          <option value="FULFILLED">{t('batches.status.fulfilled')}</option>
        </select>
      </FilterField>
      <FilterField caption={t('batches.filters.delivery')}>
        <select
          value={filters.delivery ?? ''}
          onChange={(e) => set('delivery', e.target.value)}
          className={`${CONTROL} min-w-[9rem]`}
        >
          <option value="">{t('batches.filters.deliveryAll')}</option>
          <option value="school">{t('batches.filters.deliverySchool')}</option>
          <option value="home">{t('batches.filters.deliveryHome')}</option>
        </select>
      </FilterField>
      <div className="ml-auto flex items-center gap-2">
        {busy && <Spinner className="h-4 w-4 text-brand-600" />}
        {showReset && (
          <button
            type="button"
            onClick={reset}
            className="flex items-center gap-1 rounded-md border border-gray-200 px-2 py-1 text-xs font-medium text-gray-600 hover:bg-gray-50 dark:border-gray-700 dark:text-gray-300 dark:hover:bg-gray-800"
          >
            <X aria-hidden="true" className="h-3.5 w-3.5" />
            {t('batches.filters.reset')}
          </button>
        )}
      </div>
    </div>
  );
}
