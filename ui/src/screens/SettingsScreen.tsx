import ScreenPlaceholder from './ScreenPlaceholder';

export default function SettingsScreen() {
  return <ScreenPlaceholder titleKey="settings.title" />;
}
