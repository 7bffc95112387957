import type { HttpClient } from './http'

export interface HealthAnswer {
  edition?: string
  [key: string]: unknown
}

export interface ConnectivityTarget {
  id: string
  rttUrl?: string
  downloadUrl?: string
  uploadUrl?: string
}

export interface ConnectivityTargetsAnswer {
  targets: ConnectivityTarget[]
  presignExpiresIn?: number
}

/**
 * The service API: the one object through which pages, stores and background jobs reach
 * the service. Groups grow with the features that use them.
 */
export function createApi(http: HttpClient) {
  return {
    system: {
      health: () => http.request<HealthAnswer>('/health', { skipRefresh: true }),
    },
    connectivity: {
      targets: () => http.request<ConnectivityTargetsAnswer>('/connectivity/targets'),
    },
  }
}

export type Api = ReturnType<typeof createApi>
