// The page's import rule, checked by scripts/test-page.sh: a module imports from its own
// folder or a lower layer, never upward; a feature folder imports nothing from another (they
// meet through named actions and the lower layers); the top reaches a feature only through its
// index.js; no cycles. Layers, lowest first: base, engine, avatar, stage, session, then
// the feature folders side by side, then main.js and startup.js at the top.
const FEATURES = 'hall|room|music|people|mail|setup';
const LAYERS = ['base', 'engine', 'avatar', 'stage', 'session'];

const upward = LAYERS.map((layer, i) => ({
  name: 'no-upward-import',
  comment: layer + '/ imports only from itself and the layers below it',
  severity: 'error',
  from: { path: '^src/' + layer + '/' },
  to: { path: '^src/', pathNot: '^src/(' + LAYERS.slice(0, i + 1).join('|') + ')/' },
}));

module.exports = {
  forbidden: [
    ...upward,
    {
      name: 'no-upward-import',
      comment: 'a feature folder imports nothing from the top (main.js, startup.js)',
      severity: 'error',
      from: { path: '^src/(' + FEATURES + ')/' },
      to: { path: '^src/[^/]+\\.js$' },
    },
    {
      name: 'no-feature-import',
      comment: 'a feature folder imports nothing from another feature folder: they meet through named actions',
      severity: 'error',
      from: { path: '^src/(' + FEATURES + ')/' },
      to: { path: '^src/(' + FEATURES + ')/', pathNot: '^src/$1/' },
    },
    {
      name: 'feature-through-index',
      comment: 'the top reaches a feature folder only through its index.js',
      severity: 'error',
      from: { path: '^src/[^/]+[.]js$' },
      to: { path: '^src/(' + FEATURES + ')/', pathNot: '^src/[a-z]+/index[.]js$' },
    },
    {
      name: 'no-cycle',
      comment: 'no module reaches itself through its imports',
      severity: 'error',
      from: { path: '^src/' },
      to: { circular: true },
    },
    {
      name: 'known-module',
      comment: 'every import resolves to a file',
      severity: 'error',
      from: { path: '^src/' },
      to: { couldNotResolve: true },
    },
  ],
  options: {
    doNotFollow: { path: 'node_modules' },
    exclude: { path: '^build/' },
    moduleSystems: ['es6'],
  },
};
