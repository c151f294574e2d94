import { percentOf } from './runText';

/** A thin progress bar: `value` of `total`, never past full. */
export default function PercentBar({ value, total }: { value: number; total: number }) {
  const percent = percentOf(value, total);
  return (
    <div
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      className="h-1.5 w-full overflow-hidden rounded-full bg-gray-200 dark:bg-gray-700"
    >
      <div className="h-full rounded-full bg-brand-600 transition-all" style={{ width: `${percent}%` }} />
    </div>
  );
}
