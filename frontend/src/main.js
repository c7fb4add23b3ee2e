import { createApp } from 'vue'
import { createPinia } from 'pinia'
import '@fontsource-variable/inter'
import 'devicon/devicon.min.css'
import './style.css'
import './bridge'
import App from './App.vue'
import { router } from './router'
import { installSessionEvents } from './stores/session'
import { installTunnelEvents } from './stores/tunnels'
import { installActivityEvents } from './stores/activity'
import { startAnalytics } from './lib/analytics'

const app = createApp(App)
app.use(createPinia())
app.use(router)
installSessionEvents()
installTunnelEvents()
installActivityEvents()
app.mount('#app')
startAnalytics()
