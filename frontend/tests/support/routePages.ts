import { routes } from '../../src/router'

/** Longest wait for the route pages' modules to load, ms. */
export const PRELOAD_TIMEOUT_MS = 60_000

type Loader = () => Promise<unknown>

/**
 * Loads every lazily loaded route page once, so that tests of navigation time the navigation
 * and not the first compilation of the pages' modules (slow while the whole suite runs at once).
 */
export async function preloadRoutePages(): Promise<void> {
  const loaders: Loader[] = []
  const collect = (records: typeof routes) => {
    for (const record of records) {
      if (typeof record.component === 'function') loaders.push(record.component as Loader)
      if (record.children) collect(record.children)
    }
  }
  collect(routes)
  await Promise.all(loaders.map((load) => load()))
}
