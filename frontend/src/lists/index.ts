// The building blocks the files, shares and trash pages share: paged lists, the list panel
// with its paginations, the refresh cooldown, file icons and thumbnails.
export { LIST_PAGE_SIZE, pageCount, usePagedList, type OffsetPage, type PagedListStore, type PagedListOptions, type LoadOptions } from './pagedList'
export { useCursorList, type CursorListStore, type CursorListOptions, type CursorPage } from './cursorList'
export { useRefreshCooldown } from './refreshCooldown'
export { pageNumbers, type PageSlot } from './pageNumbers'
export { fileIconKind, type FileIconKind } from './fileIcon'
export { default as TsListPanel } from './TsListPanel.vue'
export { default as TsPagination } from './TsPagination.vue'
export { default as TsCursorPagination } from './TsCursorPagination.vue'
export { default as TsFileIcon } from './TsFileIcon.vue'
export { default as TsFileThumb } from './TsFileThumb.vue'
export { default as TsProtectedBadge } from './TsProtectedBadge.vue'
