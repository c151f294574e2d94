import { FilePlus, FolderPlus, ImageUp, X } from 'lucide-react';
import { useMemo } from 'react';
import Spinner from '../../components/Spinner';
import { localeFor, useT } from '../../i18n';
import { formatBytes } from '../../lib/format';
import { REFUSED_KINDS, useUploadStore } from '../../stores/upload';
import { FirstRows, ReasonedPathsList, RefusedPathsList } from './FileLists';

interface Props {
  dragging: boolean;
  scanning: boolean;
  onPickFiles: () => void;
  onPickFolder: () => void;
}

/** The queue under the drop zone: count and size, the collapsed list, and a way to empty it. */
function QueueBlock() {
  const { t, language } = useT();
  const queue = useUploadStore((s) => s.queue);
  const { clearQueue, removeFromQueue } = useUploadStore.getState();
  if (queue.length === 0) return null;
  const locale = localeFor(language);
  const size = queue.reduce((sum, f) => sum + (Number.isFinite(f.sizeBytes) ? f.sizeBytes : 0), 0);
  return (
    <div className="space-y-2 border-t border-gray-200 pt-3 text-left dark:border-gray-800">
      <div className="flex items-center justify-between gap-3 text-sm">
        <span>{t('upload.files.queued', { count: queue.length, size: formatBytes(size, t, locale) })}</span>
        <button
          type="button"
          onClick={clearQueue}
          className="text-xs text-gray-500 hover:text-red-600 dark:text-gray-400"
        >
          {t('upload.files.clear')}
        </button>
      </div>
      <details className="text-sm">
        <summary className="cursor-pointer text-xs text-gray-500 dark:text-gray-400">{t('upload.files.showList')}</summary>
        <ul aria-label={t('upload.files.showList')} className="selectable mt-1 max-h-48 overflow-y-auto">
          <FirstRows items={queue} moreKey="upload.files.more">
            {(file) => (
              <li key={file.path} className="flex items-center gap-2 py-0.5 text-xs">
                <span title={file.path} className="min-w-0 flex-1 truncate">
                  {file.filename}
                </span>
                <span className="shrink-0 text-gray-400">{formatBytes(file.sizeBytes, t, locale)}</span>
                <button
                  type="button"
                  title={t('upload.files.remove')}
                  aria-label={t('upload.files.remove')}
                  onClick={() => removeFromQueue(file.path)}
                  className="shrink-0 text-gray-400 hover:text-red-600"
                >
                  <X aria-hidden="true" className="h-3.5 w-3.5" />
                </button>
              </li>
            )}
          </FirstRows>
        </ul>
      </details>
    </div>
  );
}

/** Where photos join the queue: dropped on the window, or chosen in a dialog. */
export default function DropZone({ dragging, scanning, onPickFiles, onPickFolder }: Props) {
  const { t } = useT();
  const refused = useUploadStore((s) => s.refused);
  const reasons = useUploadStore((s) => s.unreadableReasons);
  // The connection advice is only for the unreadable paths without a reason of their own.
  const [plainUnreadable, reasonedUnreadable] = useMemo(() => {
    if (reasons.size === 0) return [refused.unreadable, []];
    return [
      refused.unreadable.filter((p) => !reasons.has(p)),
      refused.unreadable.filter((p) => reasons.has(p)),
    ];
  }, [refused.unreadable, reasons]);
  const dialogs = [
    { Icon: FilePlus, label: 'upload.files.pickFiles', onClick: onPickFiles },
    { Icon: FolderPlus, label: 'upload.files.pickFolder', onClick: onPickFolder },
  ];
  return (
    <div
      data-testid="drop-zone"
      data-dragging={dragging}
      className={`card space-y-3 border-2 border-dashed p-5 text-center ${
        dragging ? 'border-brand-500 bg-brand-50 dark:bg-brand-950' : 'border-gray-300 dark:border-gray-700'
      }`}
    >
      <ImageUp aria-hidden="true" className="mx-auto h-8 w-8 text-gray-400" />
      <p className="text-sm font-medium">{dragging ? t('upload.files.dropActive') : t('upload.files.drop')}</p>
      <p className="text-xs text-gray-500 dark:text-gray-400">{t('upload.files.hint')}</p>
      <div className="flex justify-center gap-2">
        {dialogs.map(({ Icon, label, onClick }) => (
          <button
            key={label}
            type="button"
            disabled={scanning}
            onClick={onClick}
            className="btn-secondary flex items-center gap-1.5 text-xs"
          >
            <Icon aria-hidden="true" className="h-3.5 w-3.5" />
            {t(label)}
          </button>
        ))}
      </div>
      {scanning && (
        <div role="status" className="flex items-center justify-center gap-2 text-xs text-gray-500 dark:text-gray-400">
          <Spinner className="h-3.5 w-3.5" />
          {t('upload.files.scanning')}
        </div>
      )}
      <QueueBlock />
      <div className="space-y-1 text-left">
        {REFUSED_KINDS.map((kind) => {
          const paths = kind === 'unreadable' ? plainUnreadable : refused[kind];
          return (
            <RefusedPathsList key={kind} paths={paths} label={t(`upload.files.${kind}`, { count: paths.length })} />
          );
        })}
        <ReasonedPathsList paths={reasonedUnreadable} reasons={reasons} />
      </div>
    </div>
  );
}
