import ScreenPlaceholder from './ScreenPlaceholder';

export default function UploadScreen() {
  return <ScreenPlaceholder titleKey="upload.title" />;
}
