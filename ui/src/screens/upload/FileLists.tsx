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

/** Paths of one refused kind: the summary counts them, the list names the first few hundred. */
export function RefusedPathsList({ paths, label }: { paths: string[]; label: string }) {
  if (paths.length === 0) return null;
  return (
    <PathDisclosure summary={label} height="max-h-32">
      {paths.slice(0, LIST_DISPLAY_LIMIT).map((path) => (
        <li key={path} title={path} className="truncate">
          {baseName(path)}
        </li>
      ))}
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
        {(file, i) => (
          <li key={i} title={file.path} className="truncate">
            {file.name}
            <span className="text-gray-500 dark:text-gray-400">
              {' — '}
              {t(`upload.files.reason.${file.reason}`)}
            </span>
          </li>
        )}
      </FirstRows>
    </PathDisclosure>
  );
}
