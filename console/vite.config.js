// Builds the console into one self-contained HTML file (dist/index.html):
// one inline module script, one inline style sheet with the icon font as
// data, and, last in the body, the licence notices of every package the
// bundle really contains (also written as dist/ADMIN-UI-NOTICES.txt with
// CRLF line ends for the setup payload).
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { viteSingleFile } from 'vite-plugin-singlefile'

const here = path.dirname(fileURLToPath(import.meta.url))
const serverDir = path.resolve(here, '../server')

// The server's own defaults, read from its sources (every domain folder
// under server/) so that each has one definition.
function serverConstant(name) {
  const pattern = new RegExp(`${name}\\s*=\\s*"([^"]+)"`)
  const dirs = [serverDir]
  while (dirs.length) {
    const dir = dirs.pop()
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name)
      if (e.isDirectory()) {
        if (e.name !== 'assets') dirs.push(p)
        continue
      }
      if (!/\.(h|cpp)$/.test(e.name)) continue
      const m = fs.readFileSync(p, 'utf8').match(pattern)
      if (m) return m[1]
    }
  }
  throw new Error(`server constant ${name} not found`)
}

// bootstrap-icons.css lists woff2 and woff; browsers that run the console
// all read woff2, so the woff copy is dropped instead of inlined twice.
function dropWoff() {
  return {
    name: 'lumbra-drop-woff',
    enforce: 'pre',
    transform(code, id) {
      if (!id.includes('bootstrap-icons') || !id.endsWith('.css')) return null
      return code.replace(/,\s*url\([^)]*\.woff\?[^)]*\)\s*format\("woff"\)/g, '')
    },
  }
}

const licenceNames = /^(licen[cs]e|copying|notice)(\.(md|txt|markdown))?$/i

function packageOf(id) {
  const clean = id.replace(/^\0/, '').split('?')[0]
  const idx = clean.lastIndexOf('/node_modules/')
  if (idx < 0) return null
  const rest = clean.slice(idx + '/node_modules/'.length).split('/')
  const name = rest[0].startsWith('@') ? `${rest[0]}/${rest[1]}` : rest[0]
  return path.join(clean.slice(0, idx), 'node_modules', name)
}

function notices() {
  return {
    name: 'lumbra-notices',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const dirs = new Set()
      for (const id of this.getModuleIds()) {
        const dir = packageOf(id)
        if (dir) dirs.add(dir)
      }
      const packages = []
      for (const dir of dirs) {
        const pkgFile = path.join(dir, 'package.json')
        if (!fs.existsSync(pkgFile)) continue
        const pkg = JSON.parse(fs.readFileSync(pkgFile, 'utf8'))
        const file = fs.readdirSync(dir).find((f) => licenceNames.test(f))
        const licence = typeof pkg.license === 'string' ? pkg.license : pkg.license?.type || 'UNKNOWN'
        const text = file
          ? fs.readFileSync(path.join(dir, file), 'utf8').replace(/\r\n/g, '\n').trim()
          : `Licensed under ${licence} (as stated in its package.json; the package ships no licence file).`
        packages.push({ name: pkg.name, version: pkg.version, licence, text })
      }
      packages.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
      const parts = [
        'Lumbra Admin',
        'Third-party licence notices',
        '',
        `This page is built from ${packages.length} open-source packages, listed below with their licences.`,
      ]
      for (const p of packages) {
        parts.push('', '-'.repeat(72), `${p.name} ${p.version}`, `License: ${p.licence}`, '', p.text)
      }
      const text = parts.join('\n') + '\n'
      const json = JSON.stringify({ notices: text }).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026')
      const html = bundle['index.html']
      if (!html) throw new Error('no index.html in the bundle')
      const element = `<script type="application/json" id="lumbra-admin-notices">${json}</script>`
      html.source = String(html.source).replace(/<\/body>/, `${element}\n</body>`)
      this.emitFile({ type: 'asset', fileName: 'ADMIN-UI-NOTICES.txt', source: text.replace(/\n/g, '\r\n') })
    },
  }
}

export default defineConfig({
  base: './',
  plugins: [dropWoff(), vue(), viteSingleFile({ removeViteModuleLoader: true }), notices()],
  define: {
    __LUMBRA_DEFAULT_CENTER__: JSON.stringify(serverConstant('defaultRegistrationCenter')),
    __LUMBRA_DEFAULT_MODEL_URL__: JSON.stringify(serverConstant('defaultChatModelBaseURL')),
  },
  build: {
    assetsInlineLimit: 100000000,
    cssCodeSplit: false,
    chunkSizeWarningLimit: 10000,
    reportCompressedSize: false,
  },
  logLevel: 'warn',
})
