// What a view that loads its form from the server shows in its
// data-state: "loading" until its first load answers and while any load
// is out, "loaded" once one has answered, "failed" when the first one
// failed (the form then stays locked: saving it would send defaults).
export function loadState(loading, loaded, failed) {
  if (loading) return 'loading'
  if (loaded) return 'loaded'
  return failed ? 'failed' : 'loading'
}
