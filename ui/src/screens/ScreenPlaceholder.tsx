import { useT } from '../i18n';

/** A screen whose content is not built yet: its title only. */
export default function ScreenPlaceholder({ titleKey }: { titleKey: string }) {
  const { t } = useT();
  return (
    <section>
      <h1 className="text-2xl font-semibold">{t(titleKey)}</h1>
    </section>
  );
}
