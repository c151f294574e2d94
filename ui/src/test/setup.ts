import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { i18n } from '../i18n';
import { useAppStore } from '../stores/app';
import { useUploadStore } from '../stores/upload';
import { resetNotificationPermissionForTests } from '../bridge';

// Every test starts from a freshly loaded page: French, empty stores, no bridge.
afterEach(async () => {
  cleanup();
  await i18n.changeLanguage('fr');
  useAppStore.setState(useAppStore.getInitialState(), true);
  useUploadStore.setState(useUploadStore.getInitialState(), true);
  resetNotificationPermissionForTests();
  delete window.__ARVELUNE__;
  window.location.hash = '';
});
