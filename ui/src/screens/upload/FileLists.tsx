// The collapsed lists of paths under the drop zone (what scans refused) and under the run card
// (what the last start left out).
import type { ReactNode } from 'react';
import { useT } from '../../i18n';
import { baseName } from '../../lib/format';
import type { LeftOutFile } from '../../stores/upload';

/** Only so many names are drawn; the counts in the summaries cover every path. */
export const LIST_DISPLAY_LIMIT = 300;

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

/** The files the last start left out, each with its reason; drawn whole. */
export function LeftOutList({ files }: { files: LeftOutFile[] }) {
  const { t } = useT();
  if (files.length === 0) return null;
  return (
    <PathDisclosure summary={t('upload.files.leftOut', { count: files.length })} height="max-h-48">
      {files.map((file, i) => (
        <li key={i} title={file.path} className="truncate">
          {file.name}
          <span className="text-gray-500 dark:text-gray-400">
            {' — '}
            {t(`upload.files.reason.${file.reason}`)}
          </span>
        </li>
      ))}
    </PathDisclosure>
  );
}
