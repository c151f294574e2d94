import { useCallback, useEffect, useRef, useState } from 'react';
import { RefreshCw } from 'lucide-react';
import { fetchBatchList, startDownload, updateBatchStatus } from '../api/commands';
import { errorText } from '../api/errors';
import Spinner from '../components/Spinner';
import { beginDownload, finishDownload } from '../downloads/tracker';
import { useT } from '../i18n';
import { ask } from '../lib/ask';
import { useOneAtATime } from '../lib/useOneAtATime';
import { useAppStore } from '../stores/app';
import type { Batch, BatchListFilters, JobFacet } from '../types';
import BatchCard, { type PendingAction } from './batches/BatchCard';
import BatchFilterBar from './batches/BatchFilterBar';
import { batchTitle, emptyBatchFilters, hasAnyFilter, lastSyncTime, mergeBatchPages } from './batches/batchList';

// One counter for the whole page: a refresh or the closing of the screen moves it, and an answer
// counts only while the counter still holds the value its request started with. So only the newest
// refresh, and a load more that nothing overtook, change the list.
let batchListGeneration = 0;

export default function BatchesScreen() {
  const { t } = useT();
  const batches = useAppStore((s) => s.batches);
  const loading = useAppStore((s) => s.batchesLoading);
  const lastSyncAt = useAppStore((s) => s.lastSyncAt);

  const [filters, setFilters] = useState<BatchListFilters>(emptyBatchFilters);
  const [jobs, setJobs] = useState<JobFacet[]>([]);
  const [nextCursor, setNextCursor] = useState<string | null>(null);
  const [loadingMore, setLoadingMore] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pending, setPending] = useState<Record<string, PendingAction>>({});
  // One action per card: a second click while its question is open would ask and send again.
  const oneAtATime = useOneAtATime();

  const mounted = useRef(false);
  const filtersNow = useRef(filters);
  filtersNow.current = filters;
  // The filters of the refresh whose answer the list shows; null until one succeeded on this visit.
  const shownFilters = useRef<BatchListFilters | null>(null);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      batchListGeneration += 1;
    };
  }, []);

  const refresh = useCallback(async (requested: BatchListFilters) => {
    if (!mounted.current) return;
    const generation = ++batchListGeneration;
    const store = useAppStore.getState();
    store.setBatchesLoading(true);
    setNextCursor(null);
    setLoadingMore(false);
    setError(null);
    try {
      const list = await fetchBatchList(null, requested);
      if (generation !== batchListGeneration) return;
      shownFilters.current = requested;
      store.setBatches(list.batches);
      setNextCursor(list.hasMore ? list.nextCursor : null);
      setJobs(list.jobs);
      store.setLastSyncAt(new Date().toISOString());
    } catch (failure) {
      if (generation !== batchListGeneration) return;
      // Never show batches under filters that did not select them.
      if (shownFilters.current !== requested) {
        shownFilters.current = null;
        store.setBatches([]);
      }
      const message = errorText(failure);
      setError(message);
      console.error('[Batches] fetchBatchList failed:', message);
    } finally {
      if (generation === batchListGeneration) store.setBatchesLoading(false);
    }
  }, []);

  // The screen's opening and every new filters value (compared by identity) refresh the list.
  useEffect(() => {
    void refresh(filters);
  }, [filters, refresh]);

  const loadMore = async () => {
    const cursor = nextCursor;
    const shown = shownFilters.current;
    if (cursor === null || shown === null) return;
    const generation = batchListGeneration;
    setLoadingMore(true);
    setError(null);
    try {
      const page = await fetchBatchList(cursor, shown);
      if (generation !== batchListGeneration) return;
      const store = useAppStore.getState();
      store.setBatches(mergeBatchPages(store.batches, page.batches));
      setNextCursor(page.hasMore ? page.nextCursor : null);
    } catch (failure) {
      if (generation !== batchListGeneration) return;
      const message = errorText(failure);
      setError(message);
      console.error('[Batches] load more failed:', message);
    } finally {
      if (generation === batchListGeneration) setLoadingMore(false);
    }
  };

  const mark = (batchId: string, action: PendingAction | null) =>
    setPending((current) => {
      const next = { ...current };
      if (action === null) delete next[batchId];
      else next[batchId] = action;
      return next;
    });

  const download = (batch: Batch, kind: 'download' | 'redownload') =>
    oneAtATime(batch.id, async () => {
      if (kind === 'redownload' && !(await ask(t('batches.redownloadConfirm'), 'Batches'))) return;
      mark(batch.id, kind);
      const run = beginDownload(batch.id, batchTitle(batch, t));
      try {
        // Answers when the whole run has ended.
        await startDownload(batch.id);
        finishDownload(batch.id, run, true);
        await refresh(filtersNow.current);
      } catch (failure) {
        finishDownload(batch.id, run, false);
        const message = errorText(failure);
        setError(message.includes('UPDATE_INSTALLING') ? t('update.blocked') : message);
        console.error('[Batches] startDownload failed:', message);
      } finally {
        mark(batch.id, null);
      }
    });

  const fulfill = (batch: Batch) =>
    oneAtATime(batch.id, async () => {
      if (!(await ask(t('batches.markFulfilledConfirm'), 'Batches'))) return;
      mark(batch.id, 'fulfill');
      try {
        await updateBatchStatus(batch.id, 'FULFILLED');
        await refresh(filtersNow.current);
      } catch (failure) {
        const message = errorText(failure);
        setError(message);
        console.error('[Batches] updateBatchStatus failed:', message);
      } finally {
        mark(batch.id, null);
      }
    });

  return (
    <section className="space-y-4" aria-busy={loading}>
      <div className="flex items-center justify-between">
        <h1 className="text-xl font-semibold">{t('batches.title')}</h1>
        <div className="flex items-center gap-3">
          {lastSyncAt && (
            <span className="text-xs text-gray-400">
              {t('batches.lastSync', { time: lastSyncTime(lastSyncAt) })}
            </span>
          )}
          <button
            type="button"
            disabled={loading}
            onClick={() => void refresh(filtersNow.current)}
            className="btn-secondary flex items-center gap-1.5 text-xs"
          >
            <RefreshCw aria-hidden="true" className={`h-3.5 w-3.5 ${loading ? 'animate-spin' : ''}`} />
            {loading ? t('batches.refreshing') : t('batches.refresh')}
          </button>
        </div>
      </div>

      <BatchFilterBar
        filters={filters}
        jobs={jobs}
        busy={loading}
        onChange={setFilters}
        onReset={() => setFilters(emptyBatchFilters)}
      />

      {error !== null && (
        <div
          role="alert"
          className="rounded-lg border border-red-200 bg-red-50 p-4 text-sm text-red-700 dark:border-red-800 dark:bg-red-950 dark:text-red-300"
        >
          <div className="font-medium">Erreur</div>
          <div className="selectable mt-1 font-mono text-xs">{error}</div>
        </div>
      )}

      {batches.length === 0 ? (
        loading ? (
          <div role="status" aria-label={t('batches.refreshing')} className="flex justify-center py-12">
            <Spinner className="h-6 w-6 text-brand-600" />
          </div>
        ) : (
          error === null && (
            <div className="card p-12 text-center">
              {hasAnyFilter(filters) ? (
                <p className="text-gray-500">{t('batches.noMatch')}</p>
              ) : (
                <>
                  <p className="text-gray-500">{t('batches.empty')}</p>
                  <p className="text-sm text-gray-400">{t('batches.emptyHint')}</p>
                </>
              )}
            </div>
          )
        )
      ) : (
        <>
          <ul className="space-y-3" aria-label={t('batches.title')}>
            {batches.map((batch) => (
              <BatchCard
                key={batch.id}
                batch={batch}
                pending={pending[batch.id]}
                onDownload={(b, kind) => void download(b, kind)}
                onFulfill={(b) => void fulfill(b)}
              />
            ))}
          </ul>
          {nextCursor !== null && (
            <div className="flex justify-center">
              <button
                type="button"
                disabled={loadingMore || loading}
                onClick={() => void loadMore()}
                className="btn-secondary flex items-center gap-1.5 text-xs"
              >
                {loadingMore && <Spinner className="h-3.5 w-3.5" />}
                {loadingMore ? t('batches.loadingMore') : t('batches.loadMore')}
              </button>
            </div>
          )}
        </>
      )}
    </section>
  );
}
