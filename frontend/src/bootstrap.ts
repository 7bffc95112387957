import { createApp } from 'vue'
import App from './App.vue'
import { createHttpClient, createTokenStore } from './api'
import { checkEditionMatch, type ResolvedEdition } from './editions'
import { installI18n, readSavedLocale, isSupportedLocale, FALLBACK_LOCALE } from './i18n'
import { appVersion, invoke, isDesktop, listen, WINDOW_EVENTS } from './platform'
import { createAppRouter } from './router'
import { createSession, SESSION_KEY } from './session'
import { createWebTransfer, TRANSFER_KEY, type Transfer } from './transfer'
import { createSessionUploadQueue, previewsAfterUpload } from './uploads'
import { componentErrorHandler, initErrorReporter, reportError, userIdFromToken } from './telemetry/reporter'
import { createNativeProbeDriver, recordApiSample, setProbeDriver, setTargetsLoader } from './connectivity'
import { startUpdater } from './updater'
import { createDesktopExternalAuth, type SignInSettings } from './frame/desktopAuth'
import { platformName } from './frame/platformName'

/** Creates the services, wires them to the desktop program and mounts the application. Runs once. */
export async function bootstrap(edition: ResolvedEdition, settings: SignInSettings): Promise<void> {
  const desktop = isDesktop()

  const http = createHttpClient(settings.apiBase, createTokenStore(), { onSample: recordApiSample })
  const session = createSession(http, {
    externalAuth: createDesktopExternalAuth(settings),
    createUploads: createSessionUploadQueue({ previews: previewsAfterUpload }),
  })
  // The session's probe address schedules the first probe round 50 ms from now: the driver
  // and the targets must be in place before anything here waits, or that round finds neither
  // and the next comes only a minute later.
  if (desktop) setProbeDriver(createNativeProbeDriver())
  setTargetsLoader(() => session.api.connectivity.targets())

  let transfer: Transfer
  if (desktop) {
    const { createDesktopTransfer } = await import('./transfer/desktop')
    transfer = createDesktopTransfer(session.api, { currentAccount: () => session.accountSession.value })
  } else {
    transfer = createWebTransfer()
  }

  // Whatever was obtained before a failure is kept; the start goes on without the rest.
  let version = 'dev'
  let deviceId: string | undefined
  if (desktop) {
    try {
      version = await appVersion()
      deviceId = await invoke<string>('device_id')
    } catch {
      // The reporter then runs with what it has.
    }
  }

  initErrorReporter({
    endpoint: `${settings.apiBase}/telemetry/errors`,
    context: { edition: edition.id, appVersion: version, platform: platformName(desktop, navigator.userAgent), deviceId },
    getUserId: userIdFromToken,
    getRoute: () => window.location.pathname,
  })

  const app = createApp(App)
  app.config.errorHandler = componentErrorHandler
  const startLocale = readSavedLocale() ?? (isSupportedLocale(edition.defaultLocale) ? edition.defaultLocale : FALLBACK_LOCALE)
  app.use(installI18n(startLocale))
  app.provide(SESSION_KEY, session)
  app.provide(TRANSFER_KEY, transfer)
  app.use(createAppRouter(session))
  app.mount('#app')

  void session.restore().then(async () => {
    if (!desktop) return
    try {
      const { restorePendingUploads } = await import('./uploads/restore')
      await restorePendingUploads(session, transfer)
    } catch (error) {
      reportError(error, { source: 'feature:upload-restore' })
    }
  })

  void checkEditionMatch(session.api, edition)

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') session.catchUp()
  })
  if (desktop) {
    listen(WINDOW_EVENTS.focus, () => session.catchUp()).catch((error) => reportError(error, { source: 'feature:desktop-focus-catchup' }))
  }

  void startUpdater(settings.apiBase, edition.id)
}
