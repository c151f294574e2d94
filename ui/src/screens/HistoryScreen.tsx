import ScreenPlaceholder from './ScreenPlaceholder';

export default function HistoryScreen() {
  return <ScreenPlaceholder titleKey="history.title" />;
}
