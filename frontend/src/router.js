import { createRouter, createWebHistory } from 'vue-router'
import HomeView from './views/HomeView.vue'
import SettingsView from './views/SettingsView.vue'
import TunnelAddView from './views/TunnelAddView.vue'

export const routes = [
  { path: '/', name: 'home', component: HomeView },
  { path: '/settings', name: 'settings', component: SettingsView },
  { path: '/tunnel_add', name: 'tunnel_add', component: TunnelAddView },
  // Any other address (the shell's start page, a stale link) shows the tunnel list.
  { path: '/:rest(.*)*', redirect: { name: 'home' } },
]

export const router = createRouter({
  history: createWebHistory('/'),
  routes,
})
