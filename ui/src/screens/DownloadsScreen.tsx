import ScreenPlaceholder from './ScreenPlaceholder';

export default function DownloadsScreen() {
  return <ScreenPlaceholder titleKey="downloads.title" />;
}
