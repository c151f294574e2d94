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
    lastSync: 'Dernière sync : {{time}}',
    refresh: 'Actualiser',
    refreshing: 'Actualisation…',
    empty: 'Aucun lot à télécharger',
    emptyHint: 'Les nouveaux lots apparaîtront ici automatiquement.',
    noMatch: 'Aucun lot ne correspond à la recherche ou aux filtres.',
    status: {
      readyForDownload: 'Prêt',
      downloaded: 'Téléchargé',
      fulfilled: 'Traité',
    },
    batchId: 'Lot {{id}}',
    delivery: {
      SCHOOL: 'École',
      HOME: 'Domicile',
      MIXED: 'École + domicile',
    },
    orders: '{{count}} commande(s)',
    items: '{{count}} article(s)',
    readyOn: 'Prêt le {{date}}',
    createdOn: 'Créé le {{date}}',
    download: 'Télécharger',
    downloading: 'Téléchargement…',
    redownload: 'Re-télécharger',
    redownloading: 'Re-téléchargement…',
    redownloadConfirm:
      'Re-télécharger les fichiers de ce lot? Les fichiers locaux seront écrasés.',
    markFulfilled: 'Marquer comme traité',
    marking: 'Marquage en cours…',
    markFulfilledConfirm:
      'Marquer ce lot comme traité? Les commandes seront mises à jour à « expédié » et cette action ne peut pas être annulée.',
    fulfilledTerminal: 'Lot traité. Aucune action requise.',
    loadMore: 'Charger plus',
    loadingMore: 'Chargement…',
    filters: {
      search: 'Recherche',
      searchPlaceholder: 'École, commande ou lot…',
      from: 'Du',
      to: 'Au',
      school: 'École',
      allSchools: 'Toutes les écoles',
      status: 'Statut',
      statusAll: 'Tous',
      delivery: 'Livraison',
      deliveryAll: 'Toutes',
      deliverySchool: 'École',
      deliveryHome: 'Domicile',
      reset: 'Réinitialiser',
    },
  },
  downloads: {
    title: 'Téléchargements en cours',
    empty: 'Aucun téléchargement en cours',
    progress: '{{current}} / {{total}} fichiers',
    openFolder: 'Ouvrir le dossier',
    cancel: 'Annuler',
  },
  history: {
    title: 'Historique des téléchargements',
    empty: 'Aucun téléchargement terminé',
    emptyHint: 'Les lots téléchargés apparaîtront ici.',
    fileCount: '{{completed}} / {{total}} fichiers',
    failedCount: '{{count}} échec(s)',
    flatModeBadge: 'À plat',
    openFolder: 'Ouvrir le dossier',
    status: {
      downloading: 'En cours',
      completed: 'Terminé',
      partial: 'Partiellement échoué',
      failed: 'Échoué',
      cancelled: 'Annulé',
      interrupted: 'Interrompu',
    },
  },
  settings: {
    title: 'Paramètres',
    downloadFolder: 'Dossier de téléchargement',
    concurrency: 'Téléchargements simultanés',
    autoSync: 'Synchronisation automatique',
    autoSyncInterval: 'Intervalle de synchronisation (minutes)',
    flatDownload: 'Tout dans un seul dossier',
    flatDownloadHint:
      'Tous les fichiers (manifestes et photos) sont téléchargés directement dans le dossier choisi, sans sous-dossier par lot. Recommandé pour Darkroom Pro et les flux qui surveillent un dossier unique.',
    flatDownloadConflictHotFolder: 'Incompatible avec le dossier automatique (hot folder).',
    hotFolder: 'Dossier automatique (hot folder)',
    hotFolderHint: 'Les lots terminés seront copiés dans ce dossier pour Darkroom Pro.',
    hotFolderConflictFlatDownload: 'Incompatible avec le mode « Tout dans un seul dossier ».',
    language: 'Langue',
    logout: 'Se déconnecter',
    logoutConfirm: 'Êtes-vous sûr de vouloir vous déconnecter ?',
    saved: 'Paramètres sauvegardés',
    uploadConcurrency: 'Téléversements simultanés',
    uploadConcurrencyHint:
      'Nombre de photos envoyées en parallèle. Réduisez-le si votre connexion Internet est lente ou partagée.',
    loadFailed:
      "Les paramètres n'ont pas pu être lus : ils ne peuvent donc pas être sauvegardés ici.",
    saveFailed: "Les paramètres n'ont pas été sauvegardés.",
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
