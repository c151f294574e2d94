// The collapsed lists of paths under the drop zone (what scans refused) and under the run card
// (what the last start left out), and the cut that keeps every long list of files light.
import type { ReactNode } from 'react';
import { useT } from '../../i18n';
import { baseName } from '../../lib/format';
import type { LeftOutFile } from '../../stores/upload';

/** Only so many names are drawn; the counts in the summaries cover every path. */
export const LIST_DISPLAY_LIMIT = 300;

/**
 * The rows of the first LIST_DISPLAY_LIMIT items, then one line counting the others with `moreKey`
 * (a key with a count): a list of a hundred thousand files stays as light as one of three hundred.
 */
export function FirstRows<T>({
  items,
  moreKey,
  children,
}: {
  items: readonly T[];
  moreKey: string;
  children: (item: T, index: number) => ReactNode;
}) {
  const { t } = useT();
  return (
    <>
      {items.slice(0, LIST_DISPLAY_LIMIT).map((item, i) => children(item, i))}
      {items.length > LIST_DISPLAY_LIMIT && (
        <li className="py-0.5 text-xs text-gray-500 dark:text-gray-400">
          {t(moreKey, { count: items.length - LIST_DISPLAY_LIMIT })}
        </li>
      )}
    </>
  );
}

function PathDisclosure({ summary, height, children }: { summary: string; height: string; children: ReactNode }) {
  return (
    <details className="text-xs text-amber-700 dark:text-amber-400">
      <summary className="cursor-pointer">{summary}</summary>
      <ul className={`selectable mt-1 ${height} space-y-0.5 overflow-y-auto pl-4`}>{children}</ul>
    </details>
  );
}

/** Paths of one refused kind: the summary counts them, the list names the first few hundred and counts the rest. */
export function RefusedPathsList({ paths, label }: { paths: string[]; label: string }) {
  if (paths.length === 0) return null;
  return (
    <PathDisclosure summary={label} height="max-h-32">
      <FirstRows items={paths} moreKey="upload.files.more">
        {(path) => (
          <li key={path} title={path} className="truncate">
            {baseName(path)}
          </li>
        )}
      </FirstRows>
    </PathDisclosure>
  );
}

const UNREADABLE_REASON_KEYS: ReadonlyMap<string, string> = new Map([
  ['PATH_NOT_ABSOLUTE', 'upload.files.reason.pathNotAbsolute'],
  ['NAME_NOT_UTF8', 'upload.files.reason.nameNotUtf8'],
]);

/** Text key of an unreadable path's reason code; a code this page does not know reads "unreadable". */
function unreadableReasonKey(code: string | undefined): string {
  return (code !== undefined && UNREADABLE_REASON_KEYS.get(code)) || 'upload.files.reason.unreadable';
}

/** A file's name, its path as tooltip, then its reason. */
function ReasonRow({ name, path, reason }: { name: string; path: string; reason: string }) {
  return (
    <li title={path} className="truncate">
      {name}
      <span className="text-gray-500 dark:text-gray-400">
        {' — '}
        {reason}
      </span>
    </li>
  );
}

/**
 * The unreadable paths a scan refused without a failed read, each with its own reason: no
 * connection advice applies to them.
 */
export function ReasonedPathsList({ paths, reasons }: { paths: string[]; reasons: ReadonlyMap<string, string> }) {
  const { t } = useT();
  if (paths.length === 0) return null;
  return (
    <PathDisclosure summary={t('upload.files.unreadableReasoned', { count: paths.length })} height="max-h-32">
      <FirstRows items={paths} moreKey="upload.files.more">
        {(path) => (
          <ReasonRow key={path} name={baseName(path)} path={path} reason={t(unreadableReasonKey(reasons.get(path)))} />
        )}
      </FirstRows>
    </PathDisclosure>
  );
}

/** The files the last start left out, each with its reason; the summary counts them all. */
export function LeftOutList({ files }: { files: LeftOutFile[] }) {
  const { t } = useT();
  if (files.length === 0) return null;
  return (
    <PathDisclosure summary={t('upload.files.leftOut', { count: files.length })} height="max-h-48">
      <FirstRows items={files} moreKey="upload.files.more">
        {(file, i) => {
          const key = file.reason === 'unreadable' ? unreadableReasonKey(file.cause) : `upload.files.reason.${file.reason}`;
          return <ReasonRow key={i} name={file.name} path={file.path} reason={t(key)} />;
        }}
      </FirstRows>
    </PathDisclosure>
  );
}
