import { defineConfig, loadEnv } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { analyticsCounter } from './tools/analytics.js'
import { devServerPolicy } from './tools/csp.js'
import { deviconWoffOnly } from './tools/devicon.js'

export default defineConfig(({ mode }) => {
  const env = loadEnv(mode, process.cwd(), 'VITE_')
  return {
    base: '/',
    plugins: [vue(), tailwindcss(), deviconWoffOnly(), analyticsCounter(env), devServerPolicy()],
    build: {
      outDir: 'dist',
      emptyOutDir: true,
      // The bundle is embedded into the program; keep fonts as files, not data URLs.
      assetsInlineLimit: 0,
      chunkSizeWarningLimit: 1024,
      // The polyfill would fetch() preloaded modules, which the page's policy refuses
      // (connect-src); the web view knows modulepreload itself.
      modulePreload: { polyfill: false },
    },
    test: {
      environment: 'happy-dom',
      include: ['src/**/*.test.js', 'tools/**/*.test.js'],
      // Dates are shown in local time; the expectations are written for UTC+3.
      env: { TZ: 'Europe/Moscow' },
    },
  }
})
