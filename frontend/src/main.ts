import './styles/main.css'
import { BUILD_EDITION } from './editions'
import { lockDownWebview } from './frame/lockdown'
import { routeExternalLinks } from './frame/externalLinks'
import { signInSettings } from './frame/desktopAuth'
import { invoke, isDesktop } from './platform'
import { reportError } from './telemetry/reporter'
import { bootstrap } from './bootstrap'

lockDownWebview()
routeExternalLinks()

if (isDesktop()) {
  invoke('register_desktop_scheme', { scheme: BUILD_EDITION.desktopScheme }).catch((error) => reportError(error, { source: 'feature:desktop-scheme-register' }))
}

const settings = signInSettings(BUILD_EDITION)

void bootstrap(BUILD_EDITION, settings)
