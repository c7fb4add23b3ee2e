import { defineStore } from 'pinia'

// One notification at a time; a new record replaces the shown one.
export const useNotificationStore = defineStore('notification', {
  state: () => ({ notification: null }),
  actions: {
    setNotification(title, message, type, position = 'top-right', time = undefined) {
      const record = { title, message, type, position }
      if (time !== undefined) record.time = time
      this.notification = record
    },
    clearNotification() {
      this.notification = null
    },
  },
})
