// The engine's view of the chat files: the workspace and chat store of the storage layer.

import { chatFiles } from '../storage/chatFiles';
import type { ChatFiles, ImageRef, StoredMessage } from './chatStore.svelte';

export const chatFilesOnDisk: ChatFiles = {
  createChat: (a) => chatFiles.createChat(a),
  async appendMessage(a) {
    const { attachments, ...rest } = a;
    const stored = await chatFiles.appendMessage({ ...rest, attachments: attachments?.length ? JSON.stringify(attachments) : null });
    return stored as StoredMessage;
  },
  messagesOf: async (id) => (await chatFiles.getMessages(id)) as StoredMessage[],
  chatTitle: async (id) => (await chatFiles.getChat(id))?.title ?? null,
  async updateChat(id, changes) {
    await chatFiles.updateChat(id, changes);
  },
  saveImage: (id, data, name): Promise<ImageRef> => chatFiles.saveImage(id, data, name),
  readImage: async (id, path) => (await chatFiles.readImage(id, path)) as { media_type: string; data_base64: string } | null,
};
