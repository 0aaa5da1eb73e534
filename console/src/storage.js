// Guarded local storage: a browser without it (or with it full) still works.
export const themeKey = 'lumbra_admin_theme'
export const adminEmailKey = 'lumbra_admin_email'
export const centralEmailKey = 'lumbra_central_email'

export function load(key) {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

export function save(key, value) {
  try {
    window.localStorage.setItem(key, value)
  } catch {
    /* unavailable or full: the choice lives for this page only */
  }
}
