import { CircleCheck, Download, RefreshCw, type LucideIcon } from 'lucide-react';
import Spinner from '../../components/Spinner';
import { useT } from '../../i18n';
import type { Batch } from '../../types';
import { batchDateChips, batchTitle, shortBatchId } from './batchList';

export type PendingAction = 'download' | 'redownload' | 'fulfill';

const STATUS_LOOK: Record<string, { className: string; key: string }> = {
  READY_FOR_DOWNLOAD: {
    className: 'bg-orange-100 text-orange-700 dark:bg-orange-900 dark:text-orange-300',
    key: 'batches.status.readyForDownload',
  },
  DOWNLOADED: {
    className: 'bg-cyan-100 text-cyan-700 dark:bg-cyan-900 dark:text-cyan-300',
    key: 'batches.status.downloaded',
  },
  FULFILLED: {
    className: 'bg-emerald-100 text-emerald-700 dark:bg-emerald-900 dark:text-emerald-300',
    key: 'batches.status.fulfilled',
  },
};

const has = (table: object, key: string) => Object.prototype.hasOwnProperty.call(table, key);

/** The status pill; a status the page does not know shows as received, in grey. */
export function BatchStatusBadge({ status }: { status: string }) {
  const { t } = useT();
  const look = has(STATUS_LOOK, status) ? STATUS_LOOK[status] : null;
  return (
    <span
      className={`inline-block rounded-full px-2.5 py-0.5 text-xs font-medium ${
        look ? look.className : 'bg-gray-100 text-gray-600'
      }`}
    >
      {look ? t(look.key) : status}
    </span>
  );
}

const DELIVERY_LOOK: Record<string, string> = {
  SCHOOL: 'bg-teal-50 text-teal-700 dark:bg-teal-950 dark:text-teal-300',
  HOME: 'bg-violet-50 text-violet-700 dark:bg-violet-950 dark:text-violet-300',
  MIXED: 'bg-gray-100 text-gray-700 dark:bg-gray-800 dark:text-gray-300',
};

function DeliveryPill({ mode }: { mode: string }) {
  const { t } = useT();
  return (
    <span
      className={`shrink-0 rounded-full px-2 py-0.5 text-[11px] font-medium ${
        has(DELIVERY_LOOK, mode) ? DELIVERY_LOOK[mode] : ''
      }`}
    >
      {t(`batches.delivery.${mode}`)}
    </span>
  );
}

interface ActionButtonProps {
  primary: boolean;
  Icon: LucideIcon;
  label: string;
  pendingLabel: string;
  pending: boolean;
  disabled: boolean;
  tooltip?: string;
  onClick: () => void;
}

function ActionButton({ primary, Icon, label, pendingLabel, pending, disabled, tooltip, onClick }: ActionButtonProps) {
  return (
    <button
      type="button"
      title={tooltip}
      disabled={disabled}
      onClick={onClick}
      className={`${primary ? 'btn-primary' : 'btn-secondary'} flex items-center gap-1.5 text-xs`}
    >
      {pending ? <Spinner className="h-3.5 w-3.5" /> : <Icon aria-hidden="true" className="h-3.5 w-3.5" />}
      {pending ? pendingLabel : label}
    </button>
  );
}

interface Props {
  batch: Batch;
  pending: PendingAction | undefined;
  onDownload: (batch: Batch, kind: 'download' | 'redownload') => void;
  onFulfill: (batch: Batch) => void;
}

/** One batch: status, title and facts at the left, its actions at the right. */
export default function BatchCard({ batch, pending, onDownload, onFulfill }: Props) {
  const { t } = useT();
  const title = batchTitle(batch, t);
  const facts = [
    t('batches.orders', { count: batch.orderCount }),
    t('batches.items', { count: batch.itemCount }),
    ...batchDateChips(batch).map((chip) => t(chip.key, { date: chip.date })),
  ].join(' · ');
  const busy = pending !== undefined;

  const redownload = (tooltip: string) => (
    <ActionButton
      primary={false}
      Icon={RefreshCw}
      label={t('batches.redownload')}
      pendingLabel={t('batches.redownloading')}
      pending={pending === 'redownload'}
      disabled={busy}
      tooltip={tooltip}
      onClick={() => onDownload(batch, 'redownload')}
    />
  );

  let actions = null;
  if (batch.status === 'READY_FOR_DOWNLOAD') {
    actions = (
      <ActionButton
        primary
        Icon={Download}
        label={t('batches.download')}
        pendingLabel={t('batches.downloading')}
        pending={pending === 'download'}
        disabled={busy}
        onClick={() => onDownload(batch, 'download')}
      />
    );
  } else if (batch.status === 'DOWNLOADED') {
    actions = (
      <>
        {redownload(t('batches.redownloadConfirm'))}
        <ActionButton
          primary
          Icon={CircleCheck}
          label={t('batches.markFulfilled')}
          pendingLabel={t('batches.marking')}
          pending={pending === 'fulfill'}
          disabled={busy}
          onClick={() => onFulfill(batch)}
        />
      </>
    );
  } else if (batch.status === 'FULFILLED') {
    actions = redownload(t('batches.fulfilledTerminal'));
  }

  return (
    <li aria-label={title} className="card flex items-center justify-between gap-4 p-4">
      <div className="flex min-w-0 items-center gap-4">
        <div className="w-24 shrink-0">
          <BatchStatusBadge status={batch.status} />
        </div>
        <div className="min-w-0">
          <div className="flex min-w-0 items-center gap-2">
            <span className="truncate text-sm font-medium" title={batch.jobName ?? undefined}>
              {title}
            </span>
            {batch.deliveryMode && <DeliveryPill mode={batch.deliveryMode} />}
          </div>
          <div className="text-xs text-gray-500">{facts}</div>
          {batch.jobName && (
            <div className="selectable text-[11px] text-gray-400">
              {t('batches.batchId', { id: shortBatchId(batch.id) })}
            </div>
          )}
        </div>
      </div>
      {actions && <div className="flex shrink-0 items-center gap-2">{actions}</div>}
    </li>
  );
}
