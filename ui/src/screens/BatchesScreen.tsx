import ScreenPlaceholder from './ScreenPlaceholder';

export default function BatchesScreen() {
  return <ScreenPlaceholder titleKey="batches.title" />;
}
