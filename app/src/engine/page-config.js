// Where the page points at the product's web site and its people: the support mail, and the
// community redirects (the site forwards each to the service, so a moved account needs no
// new release). One place for a release to change them.
export const pageSettings = {
  supportEmail: 'support@vantrelo.app',
  site: 'https://vantrelo.app',
  community: [
    { id: 'discord', name: 'Discord', url: 'https://vantrelo.app/go/discord' },
    { id: 'threads', name: 'Threads', url: 'https://vantrelo.app/go/threads' },
    { id: 'instagram', name: 'Instagram', url: 'https://vantrelo.app/go/instagram' },
  ],
};
