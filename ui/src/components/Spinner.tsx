import { LoaderCircle } from 'lucide-react';

/** The spinning loader ring; `className` sets its size and colour. */
export default function Spinner({ className = '' }: { className?: string }) {
  return <LoaderCircle aria-hidden="true" className={`animate-spin ${className}`} />;
}
