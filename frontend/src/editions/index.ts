import { hasMessage, translate } from '../i18n'
import { toastManager } from '../components/toast'
import { resolveEdition, type ResolvedEdition } from './resolve'

export { EDITIONS, type EditionRecord, type FilingNotice, type LegalLinks } from './records'
export { resolveEdition, EditionError, type ResolvedEdition } from './resolve'

/** This build's edition, resolved once when the module loads: a bad record stops the start here. */
export const BUILD_EDITION: ResolvedEdition = resolveEdition('cn')

/** The catalogue label of an edition, or the id itself when the catalogue has none. */
export function editionLabel(id: string): string {
  const key = `edition.${id}`
  return hasMessage(key) ? translate(key) : id
}

export interface HealthApi {
  system: { health(): Promise<unknown> }
}

/**
 * Compares the edition the service reports on "/health" with this build's and shows an
 * error toast when they differ. Never throws: a failed check is silent.
 */
export async function checkEditionMatch(api: HealthApi, edition: ResolvedEdition): Promise<void> {
  let server: unknown
  try {
    const health = await api.system.health()
    server = health && typeof health === 'object' ? (health as { edition?: unknown }).edition : undefined
  } catch {
    return
  }
  if (typeof server !== 'string' || server === '' || server === edition.id) return
  toastManager.add({
    status: 'error',
    title: translate('edition.mismatchTitle'),
    description: translate('edition.mismatchDesc', { client: editionLabel(edition.id), server: editionLabel(server) }),
  })
}
