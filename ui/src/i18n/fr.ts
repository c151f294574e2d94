// French texts of the `desktop` namespace, also the fallback for any key missing in English.
const fr = {
  nav: {
    upload: 'Téléverser',
    batches: 'Lots',
    downloads: 'Téléchargements',
    history: 'Historique',
    settings: 'Paramètres',
  },
  login: {
    title: 'Connexion à Arvelune',
    subtitle:
      "Connectez-vous avec votre compte Arvelune pour accéder à vos lots d'impression.",
    button: 'Se connecter',
    waitingForBrowser: 'En attente de connexion dans votre navigateur…',
    errorRetry: 'Réessayer',
  },
  errors: {
    authExpired: 'Session expirée. Veuillez vous reconnecter.',
    rateLimited: 'Trop de demandes envoyées depuis votre réseau. Réessayez dans {{minutes}} min.',
    networkError: 'Erreur réseau. Vérifiez votre connexion.',
    serverError: 'Erreur serveur. Réessayez plus tard.',
    sessionRenewFailed:
      'Impossible de renouveler votre session. Vérifiez votre connexion et réessayez.',
  },
  update: {
    blocked:
      "Une mise à jour de l'application s'installe : Arvelune Desktop redémarre dans un instant. Réessayez ensuite.",
  },
  batches: {
    title: 'Lots disponibles',
  },
  downloads: {
    title: 'Téléchargements en cours',
  },
  history: {
    title: 'Historique des téléchargements',
  },
  settings: {
    title: 'Paramètres',
  },
  upload: {
    title: 'Téléverser des photos',
    errors: {
      scopeMissing:
        "Pour téléverser, reconnectez-vous une fois : votre connexion actuelle date d'avant le téléversement.",
      sessionUnconfirmed:
        "Le téléversement n'a pas pu démarrer : la réponse du serveur n'est pas arrivée. Reprenez pour réessayer.",
      sessionRace:
        'Arvelune modifiait cette séance au même moment. Attendez un instant, puis reprenez le téléversement.',
      sessionFinalizing:
        "La séance est en cours de finalisation sur Arvelune. Le téléversement reprendra dès qu'elle sera terminée ou annulée.",
      serverOutdated:
        'Arvelune est en cours de mise à jour. Le téléversement reprendra dès que le serveur sera à jour.',
      interrupted:
        "Le téléversement s'est interrompu (réseau ou serveur). Les photos restantes sont conservées : reprenez quand la connexion est rétablie.",
      sessionClosed:
        "Cette session de téléversement n'accepte plus de photos (elle a été finalisée sur Arvelune). Envoyez le reste dans une nouvelle session.",
      unverified:
        "Arvelune n'a pas pu confirmer quelles photos de cette session il a déjà reçues. Rien n'a été déplacé : réessayez dans quelques minutes.",
      otherOrg:
        'Ce téléversement appartient à un autre compte Arvelune. Reconnectez-vous avec ce compte pour le reprendre.',
      store:
        "Erreur de la base de données locale. Redémarrez l'application, puis reprenez le téléversement.",
      alreadyRunning: 'Un téléversement est déjà en cours.',
      noFiles: 'Aucune photo admissible à téléverser.',
      noJob: 'Choisissez une séance.',
      watchFolderNotFound: 'Dossier introuvable.',
      watchFolderUnreadable:
        "Ce dossier ne peut pas être lu en entier pour l'instant (lecteur réseau?). Réessayez dans un moment.",
    },
    units: {
      bytes: '{{value}} o',
      kb: '{{value}} Ko',
      mb: '{{value}} Mo',
      gb: '{{value}} Go',
      tb: '{{value}} To',
    },
    duration: {
      seconds: '{{s}} s',
      minutes: '{{m}} min',
      hours: '{{h}} h {{m}} min',
    },
  },
};

export default fr;
