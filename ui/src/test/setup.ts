import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';
import { i18n } from '../i18n';
import { useAppStore } from '../stores/app';
import { useUploadStore } from '../stores/upload';
import { resetNotificationPermissionForTests } from '../bridge';

// Role queries walk the whole screen and slow down when the machine is busy with other suites; the
// waits only bound how long a failing test takes, so give them room.
configure({ asyncUtilTimeout: 5000 });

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
