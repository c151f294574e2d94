// English texts of the `desktop` namespace. Both languages hold exactly the same keys.
const en = {
  nav: {
    upload: 'Upload',
    batches: 'Batches',
    downloads: 'Downloads',
    history: 'History',
    settings: 'Settings',
  },
  login: {
    title: 'Sign in to Arvelune',
    subtitle: 'Sign in with your Arvelune account to access your print batches.',
    button: 'Sign in',
    waitingForBrowser: 'Waiting for browser sign-in…',
    errorRetry: 'Retry',
  },
  errors: {
    authExpired: 'Session expired. Please sign in again.',
    rateLimited: 'Too many requests from your network. Try again in {{minutes}} min.',
    networkError: 'Network error. Check your connection.',
    serverError: 'Server error. Try again later.',
    sessionRenewFailed: "Couldn't renew your session. Check your connection and try again.",
  },
  update: {
    blocked:
      'An app update is installing: Arvelune Desktop restarts in a moment. Try again afterwards.',
  },
  batches: {
    title: 'Available Batches',
  },
  downloads: {
    title: 'Active Downloads',
  },
  history: {
    title: 'Download History',
  },
  settings: {
    title: 'Settings',
  },
  upload: {
    title: 'Upload photos',
    errors: {
      scopeMissing: 'To upload, sign in again once: your current sign-in predates uploading.',
      sessionUnconfirmed:
        "The upload could not start: the server's answer never arrived. Resume to try again.",
      sessionRace:
        'Arvelune was changing this job at the same moment. Wait a moment, then resume the upload.',
      sessionFinalizing:
        'The job is being finalized on Arvelune. The upload resumes once finalization ends or is undone.',
      serverOutdated: 'Arvelune is being updated. The upload resumes once the server is up to date.',
      interrupted:
        'The upload was interrupted (network or server). The remaining photos are kept: resume once the connection is back.',
      sessionClosed:
        'This upload session no longer accepts photos (it was finalized on Arvelune). Send the rest in a new session.',
      unverified:
        'Arvelune could not confirm which photos of this session it already received. Nothing was moved: try again in a few minutes.',
      otherOrg: 'This upload belongs to another Arvelune account. Sign in with that account to resume it.',
      store: 'Local database error. Restart the app, then resume the upload.',
      alreadyRunning: 'An upload is already running.',
      noFiles: 'No eligible photo to upload.',
      noJob: 'Choose a job.',
      watchFolderNotFound: 'Folder not found.',
      watchFolderUnreadable:
        'This folder cannot be read in full right now (network drive?). Try again in a moment.',
    },
    units: {
      bytes: '{{value}} B',
      kb: '{{value}} KB',
      mb: '{{value}} MB',
      gb: '{{value}} GB',
      tb: '{{value}} TB',
    },
    duration: {
      seconds: '{{s}} s',
      minutes: '{{m}} min',
      hours: '{{h}} h {{m}} min',
    },
  },
};

export default en;
