import { beforeAll, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { shallowRef } from 'vue'
import { createAppRouter, type GuardSession } from '../src/router'
import { PRELOAD_TIMEOUT_MS, preloadRoutePages } from './support/routePages'

function fakeSession(signedIn: boolean) {
  let finishRestore!: () => void
  const restoring = new Promise<void>((resolve) => (finishRestore = resolve))
  const session = {
    user: shallowRef<unknown>(null),
    restore: vi.fn(() => restoring),
    requireLogin: vi.fn(),
  } satisfies GuardSession
  return {
    session,
    finishRestore() {
      if (signedIn) session.user.value = { nickname: 'a' }
      finishRestore()
    },
  }
}

async function startAt(path: string, signedIn: boolean) {
  const fake = fakeSession(signedIn)
  const router = createAppRouter(fake.session, createMemoryHistory())
  const navigation = router.push(path)
  return { ...fake, router, navigation }
}

// The route pages load lazily; their first compilation is not what these tests time.
beforeAll(preloadRoutePages, PRELOAD_TIMEOUT_MS)

describe('router guard', () => {
  it('lets the home page through without waiting for the restore', async () => {
    const { router, navigation, session } = await startAt('/', false)
    await navigation
    expect(router.currentRoute.value.fullPath).toBe('/')
    expect(session.restore).not.toHaveBeenCalled()
  })

  it.each(['/files', '/my-shares', '/trash'])('waits for the restore, then opens %s for a signed-in user', async (path) => {
    const { router, navigation, finishRestore, session } = await startAt(path, true)
    await Promise.resolve()
    expect(router.currentRoute.value.fullPath).not.toBe(path)
    finishRestore()
    await navigation
    expect(router.currentRoute.value.fullPath).toBe(path)
    expect(session.requireLogin).not.toHaveBeenCalled()
  })

  it('sends a signed-out user to the home page with a sign-in prompt that continues to the requested address', async () => {
    const { router, navigation, finishRestore, session } = await startAt('/files?folder=7#top', false)
    finishRestore()
    await navigation
    expect(router.currentRoute.value.fullPath).toBe('/')
    expect(session.requireLogin).toHaveBeenCalledTimes(1)
    const [continueAfterSignIn, returnTo] = session.requireLogin.mock.calls[0]
    expect(returnTo).toBe('/files?folder=7#top')

    session.user.value = { nickname: 'a' } // signed in by the prompt
    continueAfterSignIn()
    await vi.waitFor(() => expect(router.currentRoute.value.fullPath).toBe('/files?folder=7#top'), { timeout: 5000 })
  })

  it.each(['/nowhere', '/files-old/x', '/a/b/c'])('redirects the unknown route %s to the home page', async (path) => {
    const { router, navigation } = await startAt(path, false)
    await navigation
    expect(router.currentRoute.value.fullPath).toBe('/')
  })
})
