import { createRouter, createWebHashHistory } from 'vue-router'
import Dashboard from './views/Dashboard.vue'
import ResourceList from './components/ResourceList.vue'
import Traffic from './views/Traffic.vue'
import Storage from './views/Storage.vue'
import Sharing from './views/Sharing.vue'
import Chat from './views/Chat.vue'

// In menu order; every other path leads to the dashboard.
export const routes = [
  { path: '/dashboard', name: 'dashboard', component: Dashboard, meta: { title: '工作台', group: '概览', kind: 'page', icon: 'bi-speedometer2' } },
  { path: '/files', name: 'files', component: ResourceList, props: { kind: 'files' }, meta: { title: '文件管理', group: '文件与分享', kind: 'list', icon: 'bi-files' } },
  { path: '/sites', name: 'sites', component: ResourceList, props: { kind: 'sites' }, meta: { title: '目录分享', group: '文件与分享', kind: 'list', icon: 'bi-folder2-open' } },
  { path: '/users', name: 'users', component: ResourceList, props: { kind: 'users' }, meta: { title: '注册用户', group: '账户与实例', kind: 'list', icon: 'bi-people' } },
  { path: '/instances', name: 'instances', component: ResourceList, props: { kind: 'instances' }, meta: { title: '注册实例', group: '账户与实例', kind: 'list', icon: 'bi-hdd-network' } },
  { path: '/keys', name: 'keys', component: ResourceList, props: { kind: 'keys' }, meta: { title: 'API Key', group: '账户与实例', kind: 'list', icon: 'bi-key' } },
  { path: '/traffic', name: 'traffic', component: Traffic, meta: { title: '下载流量', group: '运行与配置', kind: 'page', icon: 'bi-bar-chart' } },
  { path: '/storage', name: 'storage', component: Storage, meta: { title: '存储配置', group: '运行与配置', kind: 'page', icon: 'bi-database' } },
  { path: '/sharing', name: 'sharing', component: Sharing, meta: { title: '分享有效期', group: '运行与配置', kind: 'page', icon: 'bi-clock-history' } },
  { path: '/chat', name: 'chat', component: Chat, meta: { title: '智能聊天', group: '运行与配置', kind: 'page', icon: 'bi-chat-dots' } },
  { path: '/:rest(.*)*', redirect: '/dashboard' },
]

export const router = createRouter({ history: createWebHashHistory(), routes })
