import { ref } from 'vue'
import { load, save, themeKey } from './storage.js'

export const theme = ref('light')

export function storedTheme() {
  return load(themeKey) === 'dark' ? 'dark' : 'light'
}

export function applyTheme(name) {
  theme.value = name === 'dark' ? 'dark' : 'light'
  const root = document.documentElement
  root.dataset.theme = theme.value
  root.classList.toggle('dark', theme.value === 'dark')
}

export function toggleTheme() {
  applyTheme(theme.value === 'dark' ? 'light' : 'dark')
  save(themeKey, theme.value)
}

// A named colour of the current palette, for code that draws by itself.
export function paletteColor(name) {
  return getComputedStyle(document.documentElement).getPropertyValue(`--lm-${name}`).trim()
}
