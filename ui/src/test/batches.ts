import type { Batch, BatchList } from '../types';

/** A batch as `fetch_batch_list` answers it; `createdAt` defaults to noon local time, 5 March 2024. */
export function batchFixture(id: string, extra: Partial<Batch> = {}): Batch {
  return {
    id,
    status: 'READY_FOR_DOWNLOAD',
    createdAt: new Date(2024, 2, 5, 12, 0, 0).toISOString(),
    packagedAt: null,
    submittedAt: null,
    orderCount: 3,
    itemCount: 7,
    hasManifest: true,
    jobId: null,
    jobName: `Job ${id}`,
    deliveryMode: null,
    ...extra,
  };
}

export function batchListFixture(batches: Batch[], extra: Partial<BatchList> = {}): BatchList {
  return { batches, nextCursor: null, hasMore: false, jobs: [], ...extra };
}
