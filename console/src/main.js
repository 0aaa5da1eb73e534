import { createApp } from 'vue'
import ElementPlus from 'element-plus'
import zhCn from 'element-plus/es/locale/lang/zh-cn'
import 'element-plus/dist/index.css'
import 'element-plus/theme-chalk/dark/css-vars.css'
import 'bootstrap-icons/font/bootstrap-icons.css'
import './theme.css'
import App from './App.vue'
import { router } from './router.js'
import { applyTheme, storedTheme } from './theme.js'

// The stored theme is applied before anything is shown.
applyTheme(storedTheme())

createApp(App).use(router).use(ElementPlus, { locale: zhCn }).mount('#app')
