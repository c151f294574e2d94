import { useEffect, useState } from 'react';
import { HashRouter } from 'react-router-dom';
import { getAuthState, getSettings } from './api/commands';
import { errorText } from './api/errors';
import { useDownloadEvents } from './downloads/tracker';
import LoginScreen from './frame/LoginScreen';
import MainLayout from './frame/MainLayout';
import UpdateBanner from './frame/UpdateBanner';
import { applyLanguage } from './i18n';
import { useAppStore } from './stores/app';
import { useUploadEvents } from './uploads/events';

/** Shown under the sign-in screen when the back end could not be asked at start. */
function StartupBar({ text }: { text: string }) {
  return (
    <div
      role="alert"
      className="selectable fixed bottom-4 left-4 right-4 rounded-lg border border-red-200 bg-red-50 p-3 text-xs text-red-600"
    >
      Backend: {text}
    </div>
  );
}

/** The root: asks the sign-in state and the language once, then shows the frame or the sign-in. */
export default function App() {
  const isAuthenticated = useAppStore((s) => s.auth.isAuthenticated);
  const [startupFailure, setStartupFailure] = useState<string | null>(null);
  // Upload events first: progress and watch-folder offers reach the store whatever screen shows.
  useUploadEvents();
  // The list of active downloads follows the back end's progress events for the page's whole life.
  useDownloadEvents();

  useEffect(() => {
    getAuthState().then(
      (state) => {
        console.info('[App] getAuthState resolved:', state);
        // A sign-in that finished first is newer than this answer.
        const store = useAppStore.getState();
        if (!store.auth.isAuthenticated) store.setAuth(state);
      },
      (failure) => {
        const text = errorText(failure);
        console.error('[App] getAuthState failed:', text);
        setStartupFailure(text);
      },
    );
    // The interface stays French when the settings cannot be read.
    getSettings().then(
      (settings) => applyLanguage(settings?.language),
      () => undefined,
    );
  }, []);

  return (
    <HashRouter>
      <UpdateBanner />
      {isAuthenticated ? (
        <MainLayout />
      ) : (
        <>
          <LoginScreen />
          {startupFailure !== null && <StartupBar text={startupFailure} />}
        </>
      )}
    </HashRouter>
  );
}
