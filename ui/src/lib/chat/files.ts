// The engine's view of the chat files: the workspace and chat store of the storage layer.

import { chatFiles } from '../storage/chatFiles';
import type { ChatFiles, ImageRef } from './chatStore.svelte';

export const chatFilesOnDisk: ChatFiles = {
  createChat: (a) => chatFiles.createChat(a),
  listChats: (workspaceId) => chatFiles.listChats(workspaceId),
  deleteChats: (ids) => chatFiles.deleteChats(ids),
  moveChatToFolder: (id, folderId) => chatFiles.moveChatToFolder(id, folderId),
  forkChat: (a) => chatFiles.forkChat(a),
  deleteMessage: (_chatId, messageId) => chatFiles.deleteMessage(messageId),
  appendMessage: (a) => chatFiles.appendMessage(a),
  messagesOf: (id) => chatFiles.getMessages(id),
  chatTitle: async (id) => (await chatFiles.getChat(id))?.title ?? null,
  async updateChat(id, changes) {
    await chatFiles.updateChat(id, changes);
  },
  saveImage: (id, data, name): Promise<ImageRef> => chatFiles.saveImage(id, data, name),
  readSummaries: (workspaceId) => chatFiles.readSummaries(workspaceId),
  saveSummary: (workspaceId, record) => chatFiles.saveSummary(workspaceId, record),
  truncateChat: (id, from) => chatFiles.truncateChat(id, from),
  readImage: async (id, path) => (await chatFiles.readImage(id, path)) as { media_type: string; data_base64: string } | null,
};
