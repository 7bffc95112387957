import type { Component } from 'vue'
import { FolderClosed, Share2, Trash2 } from 'lucide-vue-next'

export interface NavEntry {
  to: '/files' | '/my-shares' | '/trash'
  labelKey: string
  icon: Component
}

/** The workspace's navigation, in order. */
export const NAV_ENTRIES: readonly NavEntry[] = [
  { to: '/files', labelKey: 'nav.files', icon: FolderClosed },
  { to: '/my-shares', labelKey: 'nav.shares', icon: Share2 },
  { to: '/trash', labelKey: 'nav.trash', icon: Trash2 },
]
