import { useState } from 'react';
import { Loader2, LogIn } from 'lucide-react';
import { startLogin } from '../api/commands';
import { errorText } from '../api/errors';
import { useT } from '../i18n';
import { useAppStore } from '../stores/app';

type Phase = 'idle' | 'waiting' | 'error';

/** Sign-in through the system browser. No cancel and no time limit: the browser decides. */
export default function LoginScreen() {
  const { t } = useT();
  const setAuth = useAppStore((s) => s.setAuth);
  const sessionExpired = useAppStore((s) => s.auth.sessionExpired === true);
  const [phase, setPhase] = useState<Phase>('idle');
  const [error, setError] = useState<string | null>(null);

  const signIn = () => {
    setError(null);
    setPhase('waiting');
    startLogin().then(
      (state) => setAuth(state),
      (failure) => {
        setError(errorText(failure));
        setPhase('error');
      },
    );
  };

  return (
    <div className="flex h-screen items-center justify-center bg-gradient-to-br from-brand-50 to-brand-100 dark:from-gray-950 dark:to-gray-900">
      <div className="card w-full max-w-md p-8 text-center">
        <div className="mx-auto mb-6 flex h-16 w-16 items-center justify-center rounded-2xl bg-brand-600 text-2xl font-bold text-white">
          AV
        </div>
        <h1 className="text-2xl font-semibold">{t('login.title')}</h1>
        <p className="mt-2 text-sm text-gray-500 dark:text-gray-400">{t('login.subtitle')}</p>
        {sessionExpired && phase !== 'error' && (
          <div
            role="status"
            className="mt-4 rounded-lg border border-amber-200 bg-amber-50 p-3 text-sm text-amber-800 dark:border-amber-900 dark:bg-amber-950 dark:text-amber-200"
          >
            {t('errors.authExpired')}
          </div>
        )}
        <div className="mt-8">
          {phase === 'idle' && (
            <button
              type="button"
              onClick={signIn}
              className="btn-primary flex w-full items-center justify-center gap-2"
            >
              <LogIn size={16} aria-hidden="true" />
              {t('login.button')}
            </button>
          )}
          {phase === 'waiting' && (
            <div className="flex items-center justify-center gap-2 text-brand-600">
              <Loader2 size={20} className="animate-spin" aria-hidden="true" />
              <span>{t('login.waitingForBrowser')}</span>
            </div>
          )}
          {phase === 'error' && (
            <div>
              <p role="alert" className="selectable text-sm text-red-600">
                {error}
              </p>
              <button type="button" onClick={signIn} className="btn-secondary mt-3">
                {t('login.errorRetry')}
              </button>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
