import { baseName } from '../../lib/format';
import { unreadableReasonsOf, type LeftOutFile, type LeftOutReason } from '../../stores/upload';
import type { StartUploadResult } from '../../types';

/**
 * The files a start left out and why: the vanished ones first, then each refused kind. An
 * unreadable path refused without a failed read carries its reason code as `cause`.
 */
export function collectLeftOut(result: StartUploadResult): LeftOutFile[] {
  const groups: [string[] | undefined, LeftOutReason][] = [
    [result?.missing, 'missing'],
    [result.refused?.unreadable, 'unreadable'],
    [result.refused?.raw, 'raw'],
    [result.refused?.tooLarge, 'tooLarge'],
    [result.refused?.unsupported, 'unsupported'],
  ];
  const causes = unreadableReasonsOf(result.refused?.unreadableReasons);
  return groups.flatMap(([paths, reason]) =>
    (Array.isArray(paths) ? paths : [])
      .filter((p): p is string => typeof p === 'string')
      .map((path) => {
        const cause = reason === 'unreadable' ? causes.get(path) : undefined;
        const file: LeftOutFile = { name: baseName(path), path, reason };
        if (cause !== undefined) file.cause = cause;
        return file;
      }),
  );
}
