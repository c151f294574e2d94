import { baseName } from '../../lib/format';
import type { LeftOutFile, LeftOutReason } from '../../stores/upload';
import type { StartUploadResult } from '../../types';

/** The files a start left out and why: the vanished ones first, then each refused kind. */
export function collectLeftOut(result: StartUploadResult): LeftOutFile[] {
  const groups: [string[] | undefined, LeftOutReason][] = [
    [result?.missing, 'missing'],
    [result.refused?.unreadable, 'unreadable'],
    [result.refused?.raw, 'raw'],
    [result.refused?.tooLarge, 'tooLarge'],
    [result.refused?.unsupported, 'unsupported'],
  ];
  return groups.flatMap(([paths, reason]) =>
    (Array.isArray(paths) ? paths : [])
      .filter((p): p is string => typeof p === 'string')
      .map((path) => ({ name: baseName(path), path, reason })),
  );
}
