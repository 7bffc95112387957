// The trash page: deleted nodes, restore and purge.
export { useTrashView, type TrashView, type TrashApi, type PurgeMode } from './trashView'
export { default as TsTrashView } from './TsTrashView.vue'
