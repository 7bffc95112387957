import type { Component } from 'vue'
import { Film, MessageSquareText, Play, Zap } from 'lucide-vue-next'

export interface HomeFeature {
  key: 'quality' | 'playback' | 'speed' | 'review'
  icon: Component
  /** Shows `home.feature.<key>.badge`. */
  badge: boolean
}

/** The home page's feature cards, in order; texts under `home.feature.<key>`. */
export const HOME_FEATURES: readonly HomeFeature[] = [
  { key: 'quality', icon: Film, badge: false },
  { key: 'playback', icon: Play, badge: false },
  { key: 'speed', icon: Zap, badge: false },
  { key: 'review', icon: MessageSquareText, badge: true },
]
