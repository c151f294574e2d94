import { useCallback, useEffect, useMemo, useState } from 'react';
import { KeyRound, RefreshCw, Search } from 'lucide-react';
import { listUploadJobs, logout } from '../../api/commands';
import { describeError, isScopeMissing } from '../../api/errors';
import Spinner from '../../components/Spinner';
import { useT } from '../../i18n';
import { foldForSearch, jobStageKey } from '../../lib/format';
import { useAppStore } from '../../stores/app';
import type { UploadJob } from '../../types';

/** The jobs whose name contains the search text, accent- and case-blind, in the answer's order. */
export function filterJobs(jobs: UploadJob[] | null, search: string): UploadJob[] {
  const needle = foldForSearch(search.trim());
  const list = jobs ?? [];
  return needle === '' ? list : list.filter((job) => foldForSearch(job.name).includes(needle));
}

/** A sign-in from before uploads existed: only signing in again gives it the upload scope. */
function ScopeMissingCard() {
  const { t } = useT();
  const reconnect = () => {
    // Signed out here whatever the service says: the sign-in screen is the way forward.
    void logout()
      .catch(() => undefined)
      .finally(() => useAppStore.getState().clearAuth());
  };
  return (
    <div className="card flex items-center gap-3 border-amber-300 bg-amber-50 p-4 dark:border-amber-700 dark:bg-amber-950">
      <KeyRound aria-hidden="true" className="h-5 w-5 shrink-0 text-amber-600" />
      <p className="flex-1 text-sm text-amber-800 dark:text-amber-200">{t('upload.errors.scopeMissing')}</p>
      <button type="button" onClick={reconnect} className="btn-primary shrink-0 px-3 py-1.5 text-xs">
        {t('upload.jobs.reconnect')}
      </button>
    </div>
  );
}

interface Props {
  selected: UploadJob | null;
  onSelect: (job: UploadJob) => void;
  disabled: boolean;
}

/** The organisation's upload jobs with a search; loaded when shown and on request. */
export default function JobPicker({ selected, onSelect, disabled }: Props) {
  const { t } = useT();
  const [jobs, setJobs] = useState<UploadJob[] | null>(null);
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [search, setSearch] = useState('');

  const load = useCallback(async () => {
    setLoading(true);
    setLoadError(null);
    try {
      const answer = await listUploadJobs();
      setJobs(Array.isArray(answer) ? answer : []);
    } catch (failure) {
      setLoadError(failure);
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const shown = useMemo(() => filterJobs(jobs, search), [jobs, search]);

  if (loadError !== null && isScopeMissing(loadError)) return <ScopeMissingCard />;

  let body;
  if (loading && jobs === null) {
    body = (
      <div className="flex items-center gap-2 text-sm text-gray-500 dark:text-gray-400">
        <Spinner className="h-4 w-4" />
        {t('upload.jobs.loading')}
      </div>
    );
  } else if (loadError !== null) {
    body = <p className="text-sm text-red-600">{describeError(loadError, t)}</p>;
  } else if (shown.length === 0) {
    body = (
      <p className="text-sm text-gray-500 dark:text-gray-400">
        {search !== '' ? t('upload.jobs.noMatch') : t('upload.jobs.empty')}
      </p>
    );
  } else {
    body = (
      <div role="listbox" aria-label={t('upload.jobs.title')} className="max-h-64 space-y-1 overflow-y-auto">
        {shown.map((job) => {
          const isSelected = selected?.id === job.id;
          const stage = jobStageKey(job.status);
          return (
            <button
              key={job.id}
              type="button"
              role="option"
              aria-selected={isSelected}
              disabled={disabled}
              onClick={() => onSelect(job)}
              className={`flex w-full items-center justify-between gap-3 rounded-lg px-3 py-2 text-left text-sm disabled:opacity-50 ${
                isSelected
                  ? 'bg-brand-100 text-brand-800 dark:bg-brand-900 dark:text-brand-200'
                  : 'hover:bg-gray-100 dark:hover:bg-gray-800'
              }`}
            >
              <span className="truncate font-medium">{job.name}</span>
              <span className="shrink-0 text-xs text-gray-500 dark:text-gray-400">
                {stage && `${t(stage)} · `}
                {t('upload.jobs.photoCount', { count: job.photoCount })}
              </span>
            </button>
          );
        })}
      </div>
    );
  }

  return (
    <div className="card space-y-3 p-4">
      <div className="flex items-center justify-between">
        <h2 className="text-sm font-medium">{t('upload.jobs.title')}</h2>
        <button
          type="button"
          title={t('upload.jobs.refresh')}
          aria-label={t('upload.jobs.refresh')}
          disabled={loading}
          onClick={() => void load()}
          className="btn-secondary px-2 py-1"
        >
          <RefreshCw aria-hidden="true" className={`h-3.5 w-3.5 ${loading ? 'animate-spin' : ''}`} />
        </button>
      </div>
      <div className="relative">
        <Search aria-hidden="true" className="pointer-events-none absolute left-2.5 top-2 h-4 w-4 text-gray-400" />
        <input
          type="search"
          value={search}
          placeholder={t('upload.jobs.search')}
          aria-label={t('upload.jobs.search')}
          onChange={(e) => setSearch(e.target.value)}
          className="selectable w-full rounded-lg border border-gray-300 bg-white py-1.5 pl-8 pr-2 text-sm dark:border-gray-600 dark:bg-gray-800"
        />
      </div>
      {body}
    </div>
  );
}
