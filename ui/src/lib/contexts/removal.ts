// What the owner is asked before a context leaves a workspace, wherever it is removed.

import type { WorkspaceContext } from '../storage/chatFiles';

/** A path with the home folder shown as "~". */
export const shortPath = (path: string) => path.replace(/^\/(home\/[^/]+|root)(?=\/|$)/, '~');

/** The confirmation's title and message; `account` names a mail or calendar account. */
export function removalQuestion(ctx: WorkspaceContext, account = String(ctx.account_id ?? '')): { title: string; message: string } {
  if (ctx.kind === 'gmail')
    return {
      title: 'Remove Gmail account from context?',
      message: `Emails from ${account} will no longer be available as workspace context. The account itself stays connected.`,
    };
  if (ctx.kind === 'calendar')
    return {
      title: 'Remove Calendar account from context?',
      message: `Events from ${account} will no longer be available as workspace context. The account itself stays connected.`,
    };
  return {
    title: 'Remove folder from context?',
    message: `Files under ${shortPath(String(ctx.path ?? ''))} will no longer be available as workspace context. The files on disk are not affected.`,
  };
}
