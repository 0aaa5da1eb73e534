// Display rules shared by the views.
export function formatSize(value) {
  const n = Number(value)
  if (value === null || value === undefined || value === '' || !Number.isFinite(n)) return '—'
  const units = [
    [2 ** 40, 'TB'],
    [2 ** 30, 'GB'],
    [2 ** 20, 'MB'],
    [2 ** 10, 'KB'],
  ]
  for (const [size, unit] of units) {
    if (n >= size) return `${(n / size).toFixed(1)} ${unit}`
  }
  return `${n} B`
}

const dateFormat = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
  hour12: false,
})

export function formatDate(value) {
  if (value === null || value === undefined || value === '') return '—'
  const d = new Date(value)
  if (Number.isNaN(d.getTime())) return '—'
  return dateFormat.format(d)
}

// Any other value: null or missing is a dash, an empty text stays empty.
export function display(value) {
  if (value === null || value === undefined) return '—'
  return String(value)
}

// Only plain http(s) addresses without credentials become links.
export function usableLink(value) {
  if (typeof value !== 'string' || value === '') return ''
  try {
    const u = new URL(value, window.location.origin)
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return ''
    if (u.username || u.password) return ''
    return u.href
  } catch {
    return ''
  }
}

export const statusLabels = { active: '启用', disabled: '停用', done: '已完成', preparing: '准备中' }
export function statusLabel(status) {
  return statusLabels[status] ?? display(status)
}
export function statusType(status) {
  return status === 'active' || status === 'done' ? 'success' : 'info'
}
