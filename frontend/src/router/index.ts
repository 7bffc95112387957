import { createRouter, createWebHashHistory, type RouteLocationNormalized, type Router, type RouterHistory, type RouteRecordRaw } from 'vue-router'
import type { Ref } from 'vue'

/** What the guard needs of the session. */
export interface GuardSession {
  user: Readonly<Ref<unknown | null>>
  restore(): Promise<void>
  requireLogin(action: () => void, returnTo?: string | null): unknown
}

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: () => import('../pages/HomePage.vue') },
  {
    path: '/',
    component: () => import('../pages/WorkspaceLayout.vue'),
    meta: { requiresAuth: true },
    children: [
      { path: 'files', name: 'files', component: () => import('../pages/FilesPage.vue') },
      { path: 'my-shares', name: 'my-shares', component: () => import('../pages/SharesPage.vue') },
      { path: 'trash', name: 'trash', component: () => import('../pages/TrashPage.vue') },
    ],
  },
  { path: '/:pathMatch(.*)*', redirect: '/' },
]

/**
 * Protected routes wait for the session's restore; signed out, the sign-in prompt opens over
 * the home page with a continuation back to the requested address.
 */
export function createAuthGuard(session: GuardSession, navigate: (fullPath: string) => unknown) {
  return async (to: RouteLocationNormalized) => {
    if (!to.matched.some((record) => record.meta.requiresAuth)) return true
    await session.restore()
    if (session.user.value) return true
    const target = to.fullPath
    session.requireLogin(() => void navigate(target), target)
    return '/'
  }
}

export function createAppRouter(session: GuardSession, history: RouterHistory = createWebHashHistory()): Router {
  const router = createRouter({ history, routes })
  router.beforeEach(createAuthGuard(session, (fullPath) => router.push(fullPath)))
  return router
}
