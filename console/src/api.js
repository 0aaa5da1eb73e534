// The one way the console talks to the server: same-origin cookies (the
// administrator session), JSON on every method, and a 401 sends the whole
// page back to /admin/, where the server shows its sign-in page.
export const fallbackError = '请求失败，请稍后重试'

export async function api(path, options = {}) {
  const init = {
    method: options.method || 'GET',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
  }
  if (options.body !== undefined) init.body = typeof options.body === 'string' ? options.body : JSON.stringify(options.body)
  let res
  try {
    res = await fetch(path, init)
  } catch {
    throw new Error(fallbackError)
  }
  let data = {}
  try {
    const text = await res.text()
    const parsed = text ? JSON.parse(text) : {}
    if (parsed && typeof parsed === 'object') data = parsed
  } catch {
    data = {}
  }
  if (!res.ok) {
    if (res.status === 401) window.location.replace('/admin/')
    throw new Error(data.message || data.error || fallbackError)
  }
  return data
}

export const enc = (id) => encodeURIComponent(String(id))
